// A fixture that serves one order per test from the shared nginx with mutual
// TLS: the test's files lie below "/<test name>/" and its mirror Config points
// there, with the test certificates and a fresh mirror directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mirror/config.h"
#include "support/mtls_server.h"

namespace depotsync::mirror {

class OrderServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testsupport::MtlsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string("/") + info->name();
    work_ = testsupport::MakeTempDir("ds-order-");
    auto cfg = std::make_shared<Config>();
    cfg->Baseurl = server_->url() + prefix_;
    cfg->CaCertPath = server_->certs().ca;
    cfg->ClientCertPath = server_->certs().client_pem;
    cfg->Output = work_ + "/mirror";
    m_ = Mirror{cfg};
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // Serves `content` at `path` (starting with "/") of this test's order.
  void Serve(const std::string& path, const std::string& content) {
    server_->AddFile(prefix_.substr(1) + path, content);
  }
  Config& cfg() { return *m_.cfg; }

  static inline testsupport::MtlsServer* server_ = nullptr;
  std::string prefix_;
  std::string work_;
  Mirror m_;
};

}  // namespace depotsync::mirror
