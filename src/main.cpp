/*
 * Passes the arguments to Execute, whose result becomes the process exit status.
 */
#include "cmd/execute.h"

int main(int argc, char** argv) { return depotsync::cmd::Execute(argc, argv); }
