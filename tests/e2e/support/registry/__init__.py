"""Registries for the image tests: docker-registry with basic or token
authentication, the token service, a fault-injecting front, test images and
container signatures (see stack.py and seed.py)."""
