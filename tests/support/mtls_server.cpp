/*
 * Drives a Python script through the shell to make certificates and to start and stop a web
 * server, and takes paths, port and PID from the JSON the script prints. The constructor makes a
 * work directory, starts the server in it and fills the fields; the destructor stops the server
 * and removes the directory. Log queries read the log file afresh on each call, so they see what
 * has been written by then.
 */
#include "support/mtls_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace depotsync::testsupport {

namespace {

const char* kScript = DS_SOURCE_DIR "/tests/fixtures/mtls_server.py";
const char* kCertCache = DS_BINARY_DIR "/test-fixtures/mtls-certs";

// Makes one shell word of `text`. Within single quotes just the quote itself is special, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string RunCommand(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose, so the command cannot block on a full pipe while
  // it is being waited for.
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  int status = ::pclose(pipe);
  // Death by a signal counts as failure just like a non-zero exit code; the output read so far is
  // then dropped.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
  return out;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing brings a late write error out here; a failed open is caught too, as the stream is
  // then already in a failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

const TestCertificates& Certificates() {
  // The script runs on the first call; if that throws, the static stays uninitialised and the next
  // call tries again.
  static const TestCertificates certs = [] {
    auto j = nlohmann::json::parse(
        RunCommand("python3 " + Quote(kScript) + " certs --dir " + Quote(kCertCache)));
    // Filled by position, so the order must match the members of TestCertificates.
    return TestCertificates{
        j.at("ca"),         j.at("ca_key"),   j.at("server_cert"),     j.at("server_key"),
        j.at("client_pem"), j.at("other_ca"), j.at("other_client_pem")};
  }();
  return certs;
}

MtlsServer::MtlsServer(const std::string& extra_conf) {
  workdir_ = MakeTempDir("ds-mtls-");
  std::string command = "python3 " + Quote(kScript) + " start --workdir " + Quote(workdir_) +
                        " --certs " + Quote(kCertCache);
  if (!extra_conf.empty()) {
    WriteFile(workdir_ + "/extra.conf", extra_conf);
    command += " --extra-conf " + Quote(workdir_ + "/extra.conf");
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(RunCommand(command));
  } catch (...) {
    // A constructor that throws gets no destructor call, so the directory has to be removed here.
    std::filesystem::remove_all(workdir_);
    throw;
  }
  url_ = j.at("url");
  port_ = j.at("port");
  pid_ = j.at("pid");
  docroot_ = j.at("docroot");
  access_log_ = j.at("access_log");
}

MtlsServer::~MtlsServer() {
  try {
    RunCommand("python3 " + Quote(kScript) + " stop --workdir " + Quote(workdir_));
  } catch (...) {
    // Stopping is best effort in a destructor; the PID check in the script avoids strays.
  }
  std::error_code ignored;
  std::filesystem::remove_all(workdir_, ignored);
}

void MtlsServer::AddFile(const std::string& relative_path, const std::string& content) const {
  WriteFile(docroot_ + "/" + relative_path, content);
}

std::vector<std::string> MtlsServer::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(access_log_);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> MtlsServer::WaitForAccessLog(const std::string& marker,
                                                      std::size_t count) const {
  std::vector<std::string> matching;
  // At most 500 rounds of 10 ms, about 5 seconds; after that the lines found are returned even if
  // fewer than `count`.
  for (int attempt = 0; attempt < 500; ++attempt) {
    matching.clear();
    for (std::string& line : AccessLog()) {
      if (line.find(marker) != std::string::npos) matching.push_back(std::move(line));
    }
    if (matching.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return matching;
}

std::set<std::string> MtlsServer::Connections() const {
  std::set<std::string> ids;
  // The serial number is the text before the first space; the set merges requests that shared a
  // connection.
  for (const std::string& line : AccessLog()) ids.insert(line.substr(0, line.find(' ')));
  return ids;
}

}  // namespace depotsync::testsupport
