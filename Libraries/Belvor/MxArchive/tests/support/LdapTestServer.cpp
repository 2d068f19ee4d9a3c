/*
 * Runs a real slapd for a test. start() checks that the programs exist, fills a scratch folder
 * with schema, configuration and seed data, loads the data with slapadd and launches slapd on a
 * loopback port. It knows the server is ready when a connection succeeds, and connections are
 * counted by reading the log in that folder, so port, pid and folder tie the methods together.
 * stop() ends the process and deletes the folder with the log, so counts must be read before it.
 */
#include "LdapTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kSchemaDir = "/etc/ldap/schema";
constexpr const char* kModuleDir = "/usr/lib/ldap";

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, so counting connections before the log
// exists gives 0.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back. The port is
// released again on return, so another process may take it before slapd does; start() retries for
// that case. 0 means failure.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with its output in logFile; answers its exit status (-1 when it did not run).
int runProgram(const std::vector<std::string>& args, const std::string& logFile, bool wait, pid_t* started) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // A server outlives no test program, even one that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Append mode keeps the output of earlier attempts, because start() reuses one log for its
    // retries.
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // execv wants a null-terminated array of pointers. They borrow the strings in args, which stay
    // alive until the program is replaced. args[0] must be a full path, as execv does not search
    // PATH.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (started) *started = child;
  // Without waiting, 0 means just that the fork worked. A failed exec shows up later as the child
  // exiting with 127.
  if (!wait) return 0;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// core.schema with userCertificate as plain octets.
bool writePlainCoreSchema(const std::string& path) {
  std::string s = readText(std::string(kSchemaDir) + "/core.schema");
  // Both searches start at the attribute's name, so definitions standing before it are left alone.
  const size_t at = s.find("NAME 'userCertificate'");
  const std::string syntax = "SYNTAX 1.3.6.1.4.1.1466.115.121.1.8";
  const std::string match = "EQUALITY certificateExactMatch";
  const size_t m = at == std::string::npos ? at : s.find(match, at);
  const size_t x = at == std::string::npos ? at : s.find(syntax, at);
  if (m == std::string::npos || x == std::string::npos) return false;
  // The new SYNTAX is one character longer than the old one. Replacing it first keeps m valid,
  // since EQUALITY stands before SYNTAX in the definition.
  s.replace(x, syntax.size(), "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40");
  s.replace(m, match.size(), "EQUALITY octetStringMatch");
  return writeText(path, s);
}

}  // namespace

bool LdapTestServer::start(const std::string& name, const std::string& ldif, bool plainCertificates) {
  if (::access(kSlapd, X_OK) != 0 || ::access(kSlapadd, X_OK) != 0) {
    skipReason = "slapd is not installed (Debian packages slapd and ldap-utils)";
    return false;
  }
  if (::access((std::string(kModuleDir) + "/back_mdb.so").c_str(), R_OK) != 0) {
    skipReason = "slapd's mdb backend module is missing";
    return false;
  }
  // The process id keeps test programs running side by side apart; name does the same for servers
  // within one program.
  folder = (fs::path(OST_BINARY_DIR) / "test-scratch" / ("ldap-" + name + "-" + std::to_string(::getpid()))).string();
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder + "/db", ec);
  port = freeLoopbackPort();
  if (ec || port == 0) {
    skipReason = "no scratch folder or loopback port for slapd";
    return false;
  }
  std::string core = std::string(kSchemaDir) + "/core.schema";
  if (plainCertificates) {
    core = folder + "/core-plain.schema";
    if (!writePlainCoreSchema(core)) {
      error = "core.schema has no userCertificate definition to change";
      return false;
    }
  }
  const std::string conf = folder + "/slapd.conf";
  std::ostringstream c;
  // The schema order matters: inetorgperson builds on cosine, and both build on core.
  c << "include " << core << "\n"
    << "include " << kSchemaDir << "/cosine.schema\n"
    << "include " << kSchemaDir << "/inetorgperson.schema\n"
    << "modulepath " << kModuleDir << "\n"
    << "moduleload back_mdb\n"
    << "pidfile " << folder << "/slapd.pid\n"
    << "database mdb\n"
    << "maxsize 8388608\n"
    << "suffix \"" << kSuffix << "\"\n"
    << "rootdn \"" << kAdminDn << "\"\n"
    << "rootpw " << kAdminPassword << "\n"
    << "directory " << folder << "/db\n";
  const std::string seed = folder + "/seed.ldif";
  if (!writeText(conf, c.str()) || !writeText(seed, ldif)) {
    error = "cannot write the slapd configuration";
    return false;
  }
  const std::string log = folder + "/slapd.log";
  // slapadd writes straight into the database files, so it has to finish before slapd opens them;
  // hence the wait.
  if (runProgram({kSlapadd, "-q", "-f", conf, "-l", seed}, folder + "/slapadd.log", true, nullptr) != 0) {
    error = "slapadd failed: " + readText(folder + "/slapadd.log");
    return false;
  }
  // -d 256 keeps slapd in the foreground (its pid is ours to stop) and logs every connection.
  // A port another process took since it was found free makes slapd exit: try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && (port = freeLoopbackPort()) == 0) break;
    if (runProgram({kSlapd, "-d", "256", "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/", "-f", conf}, log,
                   false, &pid) != 0) {
      skipReason = "slapd cannot be started here";
      return false;
    }
    // 500 rounds of 10 ms make the 5 seconds named in the message below.
    for (int i = 0; i < 500; ++i) {
      if (canConnect(port)) {
        // The probe is a connection too: wait until slapd has logged it, so a test that counts
        // connections starts from a count that no longer moves.
        waitForConnections(1);
        return true;
      }
      int status = 0;
      // With WNOHANG, waitpid returns the pid once the child has ended. Setting pid to -1 records
      // that it is already reaped, so stop() will not signal a number the system may have reused,
      // and the check after the loop can tell an exit from a hang.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but not listening: this is not a port clash, so there is no further attempt.
    if (pid > 0) {
      stop();
      skipReason = "slapd did not listen within 5 seconds";
      return false;
    }
  }
  skipReason = "slapd exited at start: " + readText(log);
  return false;
}

// Can be called repeatedly, as pid and folder are reset once handled. Waiting for the process
// before deleting the folder ensures slapd is done with its database files.
void LdapTestServer::stop() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  if (!folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    folder.clear();
  }
}

int LdapTestServer::acceptedConnections() const {
  const std::string log = readText(folder + "/slapd.log");
  int n = 0;
  for (size_t at = log.find(" ACCEPT from "); at != std::string::npos; at = log.find(" ACCEPT from ", at + 1)) ++n;
  return n;
}

// The server writes its log in its own time, so a client may be connected before the line appears.
// Polls up to 500 times, 10 ms apart.
bool LdapTestServer::waitForConnections(int count) const {
  for (int i = 0; i < 500; ++i) {
    if (acceptedConnections() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ldifBase64(const unsigned char* data, size_t size) {
  // Four characters for three bytes begun, plus one for the NUL that EVP_EncodeBlock appends. 5
  // bytes need 8 + 1 = 9; the resize below then cuts the string to the 8 returned.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
