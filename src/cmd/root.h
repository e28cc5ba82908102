// The root command, its configuration start-up (initConfig), the logging pre-run
// hook and the version block.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace depotsync::cmd {

// The command tree, built on first use (options, handlers, bindings included).
Command& RootCmd();

// The value of the root's persistent option `config` (unexpanded).
std::string cfgFile();

// Reads the configuration file and switches on the environment look-up; prints
// "Using config file: <path>" on success and fails silently otherwise.
void initConfig();

// Sets up logging from the keys "debug" and "log-file" (the root's pre-run hook).
void initLogging(Command& cmd, const std::vector<std::string>& args);

// Prints the version block on `out`.
void versionInfo(std::FILE* out = stdout);

}  // namespace depotsync::cmd
