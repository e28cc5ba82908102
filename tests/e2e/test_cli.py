"""The command line of the built binary: command tree, errors and exit statuses,
configuration sources, logging, generated documentation and shell completion."""
import os
import re
import stat
import subprocess

import pytest

from support.cli import binary

VERSION_BLOCK = re.compile(
    r"\Adepotsync:\n"
    r" version     : \S+\n"
    r" build date  : \d{4}-\d{2}-\d{2}\n"
    r" git hash    : \S+\n"
    r" cxx version : \S+\n"
    r" compiler    : \S+\n"
    r" platform    : linux/amd64\n\Z")


def settings(err):
    """The Debug records "setting KEY = VALUE (SOURCE)" of a run, by key."""
    found = {}
    for line in err.splitlines():
        m = re.fullmatch(r"setting (\S+) = (.*) \((flag|environment|config file|default)\)", line)
        if m:
            found[m.group(1)] = (m.group(2), m.group(3))
    return found


def assert_failed(res, message):
    assert res.code == 255, res
    assert res.err.startswith(f"Error: {message}\nUsage:\n"), res.err
    assert res.out.endswith(f"{message}\n"), res.out


# --- exit statuses, version, help -------------------------------------------------------------

def test_root_version_and_help(ds):
    assert_failed(ds.run(), "expected a command")
    for args in (["-v"], ["--version"], ["version"]):
        res = ds.run(*args)
        assert res.code == 0 and res.err == "", res
        assert VERSION_BLOCK.match(res.out), res.out
    # -v on another command is the inherited option, not a version request
    assert_failed(ds.run("list", "-v"), "expected a command")
    res = ds.run("--help")
    assert res.code == 0 and res.err == ""
    assert res.out.startswith("depotsync is a command line interface")


def test_help_lists_commands_and_options_sorted(ds):
    res = ds.run("mirror", "--help")
    assert res.code == 0 and res.err == ""
    assert res.out == ds.run("help", "mirror").out
    commands = re.findall(r"^  (\S+) +\S", res.out.split("Available Commands:\n")[1].split("\n\n")[0],
                          re.M)
    assert commands == ["diff", "package", "registry"]  # hidden ccopy and metadata left out
    flags_block = res.out.split("\nFlags:\n")[1].split("\n\n")[0]
    names = re.findall(r"--([a-z-]+)", "\n".join(
        line for line in flags_block.splitlines() if line.lstrip().startswith("-")))
    assert names == sorted(names) and "workers" in names and "repo" in names
    assert "-r, --repo strings" in flags_block and "-k, --insecure" in flags_block
    assert "-p, --path string" in flags_block and "-t, --type string" in flags_block
    glob = res.out.split("\nGlobal Flags:\n")[1]
    assert "-d, --debug" in glob and "-v, --version" in glob and "--log-file string" in glob


@pytest.mark.parametrize("args,message", [
    (["extra"], "accepts 0 arg(s), received 1"),
    (["mirror", "foo"], "accepts 0 arg(s), received 1"),
    (["version", "a", "b"], "accepts 0 arg(s), received 2"),
    (["list", "remote", "repos", "x"], "accepts 0 arg(s), received 1"),
    (["mirror", "package"], "requires at least 1 arg(s), only received 0"),
    (["mirror", "registry", "image"], "requires at least 1 arg(s), only received 0"),
    (["mirror", "registry", "foo"], 'unknown command "foo" for "depotsync mirror registry"'),
    (["verify", "registry", "x"], 'unknown command "x" for "depotsync verify registry"'),
    (["list", "local", "repos", "--url", "x"], "unknown flag: --url"),
    (["mirror", "--workers", "many"],
     'invalid argument "many" for "--workers" flag: parsing "many": invalid syntax'),
])
def test_argument_and_option_errors(ds, args, message):
    assert_failed(ds.run(*args), message)
    # argument checks run before logging is set up: no log file appears
    assert not ds.log_file.exists()


@pytest.mark.parametrize("path", [
    [], ["list"], ["list", "remote"], ["list", "remote", "docker"], ["list", "target"],
    ["list", "target", "docker"], ["list", "local"], ["completion"]])
def test_grouping_commands_expect_a_command(ds, path):
    assert_failed(ds.run(*path), "expected a command")


@pytest.mark.parametrize("args,path", [
    (["list", "remote", "cadence"], "list remote cadences"),
    (["mirror", "registry", "images", "img"], "mirror registry image"),
    (["list", "remote", "docker", "login", "foo"], "list remote docker login"),
    (["mirror", "ccopy"], "mirror ccopy"),  # no image named: nothing to reach
    (["mirror", "metadata"], "mirror metadata"),
    (["mirror", "diff", "metadata", "--path", "a,b", "--results-path", "r"], "mirror diff metadata"),
    (["mirror", "registry", "--source", "s", "--source-username", "u"], "mirror registry"),
    (["--config", "/none.yaml", "list", "--log-file", "x.log", "remote", "repos"],
     "list remote repos"),
])
def test_commands_are_selected_by_words_aliases_and_hidden_names(ds, args, path):
    # the pre-run hook names the selected command at Debug before its handler runs
    res = ds.run("-d", *args)
    assert f'running command "depotsync {path}"' in res.err.splitlines(), res.err


def test_hidden_commands_and_options_stay_out_of_help(ds):
    root = ds.run("--help").out
    assert "gendocs" not in root and "__complete" not in root
    assert "metadata" not in ds.run("mirror", "diff", "--help").out
    registry = ds.run("mirror", "registry", "--help").out
    assert "--source" not in registry and "--remove-old" not in registry
    assert "--remove-after-upload" in registry


def test_deprecated_remove_old_only_on_mirror_registry(ds):
    res = ds.run("mirror", "registry", "--remove-old", "-d")
    assert res.err.startswith(
        "Flag --remove-old has been deprecated, please use --remove-after-upload\n")
    assert settings(res.err)["remove-old"] == ("true", "flag")
    res = ds.run("mirror", "--remove-old", "-d")
    assert "has been deprecated" not in res.err
    assert settings(res.err)["remove-old"] == ("true", "flag")


# --- configuration sources --------------------------------------------------------------------

KINDS = {
    # key: (command-line words, environment value, YAML text, shown values flag/env/file)
    "path": (["--path", "/from-flag"], "/from-env", "/from-file",
             ('"/from-flag"', '"/from-env"', '"/from-file"')),
    "latest": (["--latest=false"], "1", "true", ("false", "true", "true")),
    "workers": (["--workers", "3"], "4", "6", ("3", "4", "6")),
    "repo": (["--repo", "f1,f2"], "e1 e2", "[y1, y2]",
             ('["f1", "f2"]', '["e1", "e2"]', '["y1", "y2"]')),
}


@pytest.mark.parametrize("key", sorted(KINDS))
@pytest.mark.parametrize("sources,winner", [
    ("flag env file", "flag"), ("env file", "environment"), ("file", "config file"),
    ("emptyenv file", "config file"), ("", "default")])
def test_precedence_of_sources(ds, key, sources, winner):
    words, env_value, yaml_value, shown = KINDS[key]
    env = {}
    args = ["verify", "-d"]
    if "flag" in sources:
        args += words
    if "emptyenv" in sources:
        env["ZAV_DEPOTSYNC_" + key.upper()] = ""
    elif "env" in sources:
        env["ZAV_DEPOTSYNC_" + key.upper()] = env_value
    if "file" in sources:
        ds.write_config(f"{key}: {yaml_value}\n")
    value, source = settings(ds.run(*args, env=env).err)[key]
    assert source == winner
    expected = {"flag": shown[0], "environment": shown[1], "config file": shown[2]}
    defaults = {"path": '"$HOME/zav_repos"', "latest": "false", "workers": str(
        len(os.sched_getaffinity(0))), "repo": "[]"}
    assert value == expected.get(winner, defaults[key])


def test_list_values_from_options_and_environment(ds):
    res = ds.run("verify", "-d", "--repo", "a,b", "--repo", "c", "-r", "d")
    assert settings(res.err)["repo"] == ('["a", "b", "c", "d"]', "flag")
    res = ds.run("verify", "-d", env={"ZAV_DEPOTSYNC_REPO": "a,b"})
    assert settings(res.err)["repo"] == ('["a,b"]', "environment")


def test_options_outside_the_running_command_do_not_leak(ds):
    # list local repos does not carry --url; the default of the key still counts
    res = ds.run("list", "local", "repos", "-d", "--path", "/p")
    got = settings(res.err)
    assert got["path"] == ('"/p"', "flag") and "url" not in got


def test_config_file_is_announced_first(ds):
    path = ds.write_config("workers: 9\n")
    res = ds.run("version")
    assert res.code == 0
    lines = res.out.splitlines()
    assert lines[0] == f"Using config file: {path}"
    assert VERSION_BLOCK.match("\n".join(lines[1:]) + "\n")


def test_config_option_expands_variables_and_empty_value_searches(ds, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "my.yml").write_text("workers: 7\n")
    res = ds.run("verify", "-d", "--config", "${CFG_DIR}/my.yml", env={"CFG_DIR": str(other)})
    assert res.out.startswith(f"Using config file: {other}/my.yml\n")
    assert settings(res.err)["workers"] == ("7", "config file")
    found = ds.write_config("workers: 8\n", name="depotsync.yml")
    res = ds.run("verify", "-d", "--config", "")
    assert res.out.startswith(f"Using config file: {found}\n")
    assert settings(res.err)["workers"] == ("8", "config file")


@pytest.mark.parametrize("content", ["workers: [unclosed\n", "- just\n- a list\n", None])
def test_broken_or_missing_config_file_is_ignored_silently(ds, content):
    if content is not None:
        ds.write_config(content)
    res = ds.run("version")
    assert res.code == 0 and res.err == ""
    assert VERSION_BLOCK.match(res.out), res.out


# --- logging ----------------------------------------------------------------------------------

def file_line_pattern(level, color, func, seq, message):
    return re.compile(
        "^" + re.escape(color) + r"\d{2}:\d{2}:\d{2}\.\d{3} " + re.escape(f"{func:>20}") +
        " \u25b6 " + re.escape(f"{level:>8}") + f" {seq:03x}" + re.escape("\x1b[0m") + " " +
        re.escape(message) + "$")


def test_debug_reaches_console_and_file_with_their_formats(ds):
    res = ds.run("-d", "version")
    assert res.code == 0
    message = 'running command "depotsync version"'
    assert res.err.splitlines()[0] == message  # bare message on the console
    lines = ds.log_file.read_text(encoding="utf-8").splitlines()
    assert file_line_pattern("DEBUG", "\x1b[36m", "initLogging", 1, message).match(lines[0]), \
        repr(lines[0])
    assert re.search(r" 002\x1b\[0m setting debug = true \(flag\)$", lines[1]), repr(lines[1])
    assert stat.S_IMODE(ds.log_file.stat().st_mode) == 0o644
    # appended, never truncated
    ds.run("-d", "version")
    assert len(ds.log_file.read_text(encoding="utf-8").splitlines()) == 2 * len(lines)


def test_without_debug_neither_destination_gets_debug_records(ds):
    res = ds.run("version", env={"ZAV_DEPOTSYNC_DEBUG": "false"})
    assert res.code == 0 and res.err == ""
    assert ds.log_file.exists() and ds.log_file.read_text() == ""
    res = ds.run("version", env={"ZAV_DEPOTSYNC_DEBUG": "true"})
    assert "running command" in res.err and "running command" in ds.log_file.read_text()


def test_log_file_location_and_failures(ds, tmp_path):
    nested = tmp_path / "a" / "b" / "c.log"
    res = ds.run("-d", "version", env={"ZAV_DEPOTSYNC_LOG-FILE": str(nested)})
    assert res.code == 0 and "running command" in nested.read_text()
    # a log path that is a directory cannot be opened: a message, and no file destination
    res = ds.run("-d", "version", "--log-file", str(tmp_path))
    assert res.code == 0
    assert res.out.startswith(f"Error opening log file {tmp_path}\n")
    assert "running command" in res.err
    # a log directory that cannot be created leaves the start-up state: everything to stderr
    blocker = tmp_path / "plain-file"
    blocker.write_text("")
    res = ds.run("version", "--log-file", str(blocker / "x" / "y.log"))
    assert res.code == 0 and 'running command "depotsync version"' in res.err


# --- generated documentation and completion ---------------------------------------------------

def test_gendocs_writes_a_page_per_visible_command(ds, tmp_path):
    work = tmp_path / "work"
    (work / "doc").mkdir(parents=True)
    res = ds.run("gendocs", cwd=work)
    assert res.code == 0, res
    pages = {p.name for p in (work / "doc").iterdir()}
    for expected in ["depotsync.md", "depotsync_list_remote_repos_size.md",
                     "depotsync_mirror_registry_image.md", "depotsync_verify_registry.md",
                     "depotsync_completion_bash.md", "depotsync_version.md"]:
        assert expected in pages
    for hidden in ["gendocs", "ccopy", "metadata", "__complete", "help"]:
        assert not any(hidden in p for p in pages), pages
    page = (work / "doc" / "depotsync_list_remote_repos.md").read_text()
    assert "List remote repositories" in page
    assert "List remote repos prints a list of sub paths" in page
    assert "depotsync list remote repos [flags]" in page
    assert "--cacert string" in page and "-d, --debug" in page
    assert "(depotsync_list_remote.md)" in page and "(depotsync_list_remote_repos_size.md)" in page
    # the directory must exist
    assert ds.run("gendocs", cwd=tmp_path).code == 255


def bash_complete(ds, words):
    script = ds.run("completion", "bash")
    assert script.code == 0 and script.err == ""
    cword = len(words)
    quoted = " ".join("'" + w + "'" for w in [binary(), *words])
    program = (f"{script.out}\nCOMP_WORDS=({quoted}); COMP_CWORD={cword}; _depotsync_complete; "
               'printf "%s\\n" "${COMPREPLY[@]}"')
    res = subprocess.run(["bash", "--norc", "-c", program], capture_output=True, text=True,
                         check=True, env=ds.env)
    return [line for line in res.stdout.splitlines() if line]


def test_bash_completion(ds):
    # a configuration file announces itself to commands, never to completion
    ds.write_config("workers: 3\n")
    assert bash_complete(ds, ["mi"]) == ["mirror"]
    assert bash_complete(ds, ["mirror", "re"]) == ["registry"]
    assert bash_complete(ds, ["mirror", "--re"]) == ["--retries", "--release", "--remove-old",
                                                     "--repo"]
    assert bash_complete(ds, ["list", "local", ""]) == ["packages", "repos"]
    assert bash_complete(ds, [""]) == ["completion", "help", "list", "mirror", "publish", "verify",
                                        "version"]
    assert bash_complete(ds, ["mirror", "--path", ""]) == []  # the value of an option


def fish_complete(ds, line):
    script = ds.run("completion", "fish").out
    env = dict(ds.env, PATH=os.path.dirname(binary()) + ":" + ds.env.get("PATH", ""))
    res = subprocess.run(["fish", "--no-config", "-c", f"{script}\ncomplete -C '{line}'"],
                         capture_output=True, text=True, check=True, env=env)
    return [entry.split("\t")[0] for entry in res.stdout.splitlines()]


def zsh_complete(ds, words):
    # compsys itself needs a terminal: its two entry points are replaced by printers
    script = ds.run("completion", "zsh").out
    quoted = " ".join("'" + w + "'" for w in [binary(), *words])
    program = ("compdef() { :; }\n_describe() { print -l -- \"${(@P)2}\"; }\n"
               "_files() { print -- '<files>'; }\n"
               f"{script}\nwords=({quoted}); CURRENT={len(words) + 1}; _depotsync")
    res = subprocess.run(["zsh", "-f", "-c", program], capture_output=True, text=True, check=True,
                         env=ds.env)
    return [entry.split(":")[0] for entry in res.stdout.splitlines()]


def test_fish_and_zsh_completion(ds):
    assert fish_complete(ds, "depotsync mi") == ["mirror"]
    assert fish_complete(ds, "depotsync list remote docker l") == ["login"]
    assert zsh_complete(ds, ["mirror", "--re"]) == ["--retries", "--release", "--remove-old",
                                                    "--repo"]
    assert zsh_complete(ds, ["list", "t"]) == ["target"]
    assert zsh_complete(ds, ["mirror", "--path", ""]) == ["<files>"]


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_scripts(ds, shell):
    res = ds.run("completion", shell)
    assert res.code == 0 and "__complete" in res.out and "depotsync" in res.out


# --- options that do nothing, and options every run command has ---------------------------------

NO_VERIFY_COMMANDS = [["mirror"], ["mirror", "diff"], ["mirror", "package"], ["mirror", "metadata"],
                      ["mirror", "registry"]]


def test_no_verify_is_accepted_but_shown_nowhere(ds, tmp_path):
    """Downloads are always checked: --no-verify changes nothing, so no help, completion,
    Markdown or manual page offers it; a command line that gives it still runs, told so."""
    for words in NO_VERIFY_COMMANDS:
        assert "no-verify" not in ds.run(*words, "--help").out, words
        assert "--no-verify" not in bash_complete(ds, [*words, "--no"]), words
    assert bash_complete(ds, ["mirror", "--no"]) == ["--no-progress"]
    (tmp_path / "doc").mkdir()
    assert ds.run("gendocs", cwd=tmp_path).code == 0
    (tmp_path / "man").mkdir()
    assert ds.run("genman", str(tmp_path / "man")).code == 0
    pages = list((tmp_path / "doc").iterdir()) + list((tmp_path / "man").iterdir())
    assert pages
    for page in pages:
        assert "no-verify" not in page.read_text().replace("\\-", "-"), page.name
    res = ds.run("mirror", "--no-verify", "-d")
    assert res.err.startswith("Flag --no-verify has been deprecated, downloads are always verified\n")
    assert settings(res.err)["no-verify"] == ("true", "flag")
    assert "please specify either --cacert and --cert or --deployment-data" in res.err


def test_verify_takes_no_progress(ds, tmp_path):
    assert "--no-progress" in ds.run("verify", "--help").out
    assert bash_complete(ds, ["verify", "--no"]) == ["--no-progress"]
    res = ds.run("verify", "--no-progress", "-d", "--path", str(tmp_path / "none"))
    assert settings(res.err)["no-progress"] == ("true", "flag")
