// cmd: the command line. Its own small framework (command, flags, help,
// completion; docs.cpp walks the documented commands for the Markdown pages of
// gendocs, man_pages.cpp writes roff pages of the hidden `genman DIR` over the
// same walk), the command table tree.cpp, the option table options.cpp, the
// configuration registry, the handler table handlers.cpp, and results.cpp,
// where listing results reach standard output (the diff's JSON files keep
// JSON's own escaping).
//
// One invocation, from main through Execute:
//  1. ExecuteTree runs on RootCmd(), built on first use from the command table
//     (path, Use, Short, Long, argument check, options by name) and optionsMap;
//     addFlagsDedup creates each shared option once, shares the flag object
//     between commands and binds it to the registry key of its name.
//  2. Find selects the command from the leading words (names and aliases,
//     skipping options and their values); ParseFlags parses its own and
//     inherited options. A deprecated option prints its notice on stderr;
//     `no-verify` is one: accepted so that old command lines run, but every
//     download is checked, so it changes nothing and no help or page shows it.
//     `--help` prints help on stdout and ends with 0.
//  3. initConfig (root.cpp) marks the running command for the registry, reads
//     the configuration file ("Using config file: ..." first on stdout;
//     failures are silent) and switches on the ZAV_DEPOTSYNC_<KEY> look-up.
//  4. The argument check runs ("accepts %d arg(s), received %d", ...); the
//     root's pre-run hook sets up logging (log directory, log file, console and
//     file thresholds from `debug`) and logs the settings at Debug with their
//     source.
//  5. The handler of the command path runs (a command without one fails with
//     "command \"<path>\" is not available yet"). It builds a mirror Config
//     (processRemoteAccessOptions for remote commands: filters, archives,
//     certificates), wraps it in a mirror::Mirror and runs one engine operation
//     through RunInterruptible (interrupt.h): a sig::InterruptibleContext whose
//     watcher cancels the context on the first SIGINT or SIGTERM. The engine
//     stops at the cancellation with its workers joined and returns, mostly with
//     CancelledError; every request of the operation takes that context, the
//     top-level index (repomd.xml, Release) and the listings' and diff's priming
//     included. RunInterruptible then joins the watcher and, when a signal
//     cancelled the context, throws InterruptedError ("Mirror interrupted by
//     signal"; verify: "Verify interrupted by signal") whatever the operation
//     returned or threw. No thread is left running, so the process ends the
//     usual way, static destructors included.
//     Handlers on a mirror directory go through RunOnMirror (mirror_run.h). The
//     commands that write into the mirror (`mirror` and all its sub-commands but
//     the read-only `mirror diff metadata`; `mirror diff` too, as it primes into
//     the journal and rolls back) hold the directory's fsutils::RunLock, a flock
//     on <output>/.depotsync.lock: a second run ends at once with
//     RunLockedError (status 255, no usage text) or waits with --wait-lock,
//     cancellably. The remote listings save the order's files (and prime
//     metadata) there too, so they lock as well, but only a directory that
//     exists (RunRemote, remote_options.cpp): one that does not is theirs to
//     create. No verify command removes files, so none locks; local listings
//     only read. The lock is taken inside the interruptible context, after the
//     directory is created (`mirror diff` locks only an existing one, `mirror
//     ccopy` only after its locations parsed). When standard error is no
//     terminal and `no-progress` is unset, Config::ProgressMaker is a
//     progress::console::LogLines, whose lines go to "depotsync.mirror" at Info.
//  6. An InterruptedError is reported by ReportInterrupted: its text as the last
//     line of stderr, status 1. Any other exception from any step is "Error:
//     <text>" plus the command's usage on stderr and the text again on stdout,
//     status 255. An ExitStatusError (errors/error.h; verify's
//     mirror::VerifyFailedError, status 2) is an outcome, not a failure: its text
//     is logged at Error and its own status returned. Only cmd/ chooses the
//     status; main returns it.
//  7. Execute ignores SIGPIPE and puts /dev/null on closed standard descriptors,
//     so console output that cannot be written is dropped (the log file keeps
//     every record) and never ends a run before its commit. A command that
//     succeeded but lost standard output ends with 255 ("Error: standard output
//     could not be written").
#pragma once

namespace depotsync::cmd {
// Runs the command tree on the process arguments (without the program name) and
// returns the exit status: 0 on success and after help, 255 after an error, 2
// when verification found failed files, 1 after an interrupted operation.
// SIGPIPE is ignored from here on.
int Execute(int argc, char** argv);
}  // namespace depotsync::cmd
