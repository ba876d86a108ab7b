// vendor-double: the vendor service double as a program, for the demo and end-to-end tests.
// Serves on 127.0.0.1 until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/json_util.h"
#include "vendor_double.h"

namespace {

namespace fs = std::filesystem;
using kavro::test::VendorDouble;

constexpr const char* kUsage = R"(Usage: vendor-double [OPTIONS]
A loopback double of the vendor service (HTTPS with a certificate made at start, HTTP Basic
authentication as "admin"). Prints its port on the first line of standard output and serves until
SIGTERM or SIGINT.

Options:
  --port N                  port to listen on (default 0: chosen by the system)
  --port-file FILE          also write the port to FILE
  --ca-file FILE            copy the CA certificate that signs the server's to FILE
                            (give it to the client through "ssl_ca_file")
  --record FILE             append every request as one JSON line to FILE
  --password-file FILE      the password expected, first line of FILE
                            (or the environment variable KAVRO_VENDOR_DOUBLE_PASSWORD)
  --peticions FILE          a JSON object: the request set handed out by the first
                            "/gestionar_peticions"
  --ultima-versio TEXT      the "actualitzacio" text of "/ultima_versio"
  --variable NAME=VALUE     a variable for "/aplicacio_client/variable_read" (repeatable)
  --refuse ENDPOINT         answer ENDPOINT (e.g. /send_email) with "result" false, status "500"
                            and message "Refused by the double" (repeatable)
  --status ENDPOINT=CODE    answer ENDPOINT with HTTP status CODE (repeatable)
  --http                    plain HTTP instead of HTTPS
  --help                    this text
)";

// Drops the '\r' that a file with CRLF line ends leaves after getline. An empty file gives an
// empty string, which Run then rejects as a missing password.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The text goes to a neighbouring ".tmp" file that is renamed into place, so a program polling for
// the file finds it whole or not at all. The inner block closes the stream before the rename.
void WriteAtomically(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

int Run(int argc, char** argv) {
  int port = 0;
  bool http = false;
  std::string port_file, ca_out, record, peticions, ultima;
  // Read before the options, so --password-file overrides the environment.
  const char* env_pw = std::getenv("KAVRO_VENDOR_DOUBLE_PASSWORD");
  std::string password = env_pw ? env_pw : "";
  std::vector<std::pair<std::string, std::string>> variables, statuses;
  std::vector<std::string> refusals;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not take that value for an option next time round.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    // Splits at the first '=' only: "a=b=c" gives "a" and "b=c", so a value may itself contain
    // '='.
    auto split = [&](const std::string& v) {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) throw std::runtime_error(a + " needs NAME=VALUE");
      return std::make_pair(v.substr(0, eq), v.substr(eq + 1));
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      // Leaves before the password check, so the help needs no other option.
      return 0;
    } else if (a == "--port") {
      port = std::stoi(value());
    } else if (a == "--port-file") {
      port_file = value();
    } else if (a == "--ca-file") {
      ca_out = value();
    } else if (a == "--record") {
      record = value();
    } else if (a == "--password-file") {
      password = FirstLine(value());
    } else if (a == "--peticions") {
      peticions = value();
    } else if (a == "--ultima-versio") {
      ultima = value();
    } else if (a == "--variable") {
      variables.push_back(split(value()));
    } else if (a == "--refuse") {
      refusals.push_back(value());
    } else if (a == "--status") {
      statuses.push_back(split(value()));
    } else if (a == "--http") {
      http = true;
    } else {
      throw std::runtime_error("unknown option " + a + " (see --help)");
    }
  }
  // An environment variable that is set but empty counts as no password.
  if (password.empty())
    throw std::runtime_error("no password: give --password-file or KAVRO_VENDOR_DOUBLE_PASSWORD");

  // Block the stop signals before any thread starts, so that only sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads inherit the mask of the thread that creates them. A stop signal that arrives during
  // the start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  VendorDouble vendor(password, http ? VendorDouble::Scheme::Http : VendorDouble::Scheme::Https);
  if (!record.empty()) vendor.SetRecordFile(record);
  if (!peticions.empty()) {
    std::ifstream in(peticions);
    vendor.SetPeticions(nlohmann::ordered_json::parse(in));
  }
  // All answers and failures are set before Start, so the very first request already meets them.
  vendor.SetUltimaVersio(ultima);
  // Values from the command line are stored as JSON strings: NAME=5 gives "5", not the number 5.
  // For a repeated name the last value stays.
  for (auto& [name, v] : variables) vendor.SetVariable(name, v);
  for (auto& endpoint : refusals)
    vendor.AddFailure(VendorDouble::Refuse(endpoint, "500", "Refused by the double"));
  // The code is used both as number and as text: /send_email=503 answers with HTTP status 503 and
  // a body whose "status" is "503". Text that does not begin with a number makes stoi throw, and
  // the program ends before it serves.
  for (auto& [endpoint, code] : statuses) {
    auto f = kavro::test::Failure::Status(
        std::stoi(code), R"({"result":false,"status":")" + code + R"(","message":"Set by the double"})");
    vendor.AddFailure(f.On(VendorDouble::Path(endpoint)));
  }
  vendor.Start(port);
  // The certificate is copied before the port is published, so a client that waits for the port
  // file can use the CA file at once. The port is asked from the double, since the option may have
  // been 0.
  if (!ca_out.empty()) fs::copy_file(vendor.ca_file(), ca_out, fs::copy_options::overwrite_existing);
  if (!port_file.empty()) WriteAtomically(port_file, std::to_string(vendor.port()) + "\n");
  // The flush of endl matters: with output to a pipe or file, the line could otherwise sit in the
  // buffer for as long as the program serves.
  std::cout << vendor.port() << std::endl;

  int sig = 0;
  // Returns for either signal; both lead to the same orderly stop and exit code 0.
  sigwait(&stop, &sig);
  vendor.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A bad option, an unreadable file or a failed start ends here with one line on the error stream
  // and exit code 2. The exception has by then unwound Run, so a double already constructed has
  // been stopped by its destructor.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vendor-double: " << e.what() << "\n";
    return 2;
  }
}
