// A throw-away CA and server certificates for TLS tests, made with the
// openssl tool: one for localhost, 127.0.0.1 and tunnel.test (a name only a
// test proxy resolves), one for another name only,
// and a second CA that signed neither.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace vexmoor::testing {

struct TestPki {
  // Stays the first member: the paths below are built from it, and members are initialised in the
  // order they are declared.
  std::filesystem::path dir = make_dir();
  std::filesystem::path ca = dir / "ca.pem", cert = dir / "server.pem", key = dir / "server.key";
  std::filesystem::path other_ca = dir / "other-ca.pem";
  std::filesystem::path wrong_cert = dir / "wrong.pem", wrong_key = dir / "wrong.key";

  // The first CA must exist before either sign() call, which reads its certificate and key from
  // the folder.
  TestPki() {
    std::string d = dir.string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + ca.string() +
        " -days 2 -subj /CN=vexmoor-test-ca");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other.key -out " +
        other_ca.string() + " -days 2 -subj /CN=vexmoor-other-ca");
    sign("server", cert, key, "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:tunnel.test");
    // Signed by the same CA as the server certificate, so its chain verifies against ca.pem and
    // only the host name check fails for localhost.
    sign("wrong", wrong_cert, wrong_key, "subjectAltName=DNS:elsewhere.test");
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

 private:
  static std::filesystem::path make_dir() {
    return make_temp_dir("vx-pki");
  }
  // Runs the command through the shell with its output discarded; a non-zero status throws with
  // the command text.
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + cmd);
  }
  // Makes a key and a request, then has the first CA sign the request. The alternative names come
  // from the extension file, as the request carries only a CN.
  void sign(const std::string& name, const std::filesystem::path& out,
            const std::filesystem::path& out_key, const std::string& san) {
    std::string d = dir.string();
    run("openssl req -newkey rsa:2048 -nodes -keyout " + out_key.string() + " -out " + d + "/" +
        name + ".csr -subj /CN=" + name);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir / (name + ".cnf")) << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + ca.string() + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + out.string() + " -days 2 -extfile " + d + "/" + name +
        ".cnf");
  }
};

}  // namespace vexmoor::testing
