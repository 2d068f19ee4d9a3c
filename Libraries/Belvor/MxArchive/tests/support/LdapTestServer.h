#pragma once
// A throw-away LDAP server for tests: slapd on a free loopback port with its own configuration
// and database in a scratch folder, seeded from LDIF before it starts, logging connections and
// operations, stopped (and its folder removed) when the object goes.
#include <sys/types.h>

#include <string>

struct LdapTestServer {
  static constexpr const char* kSuffix = "dc=example,dc=test";
  static constexpr const char* kAdminDn = "cn=admin,dc=example,dc=test";
  static constexpr const char* kAdminPassword = "test-admin-secret";

  LdapTestServer() = default;
  LdapTestServer(const LdapTestServer&) = delete;
  LdapTestServer& operator=(const LdapTestServer&) = delete;
  ~LdapTestServer() { stop(); }

  // Seeds the database with the entries (LDIF, the suffix entry included) and starts the
  // server. plainCertificates: the schema keeps userCertificate as plain octets (no binary
  // transfer option), as some directories publish it. False with skipReason when slapd cannot
  // run here, or with error when it failed.
  bool start(const std::string& name, const std::string& ldif, bool plainCertificates = false);
  void stop();

  // Connections the server has accepted so far (the start-up probe included).
  int acceptedConnections() const;
  // Waits until the log shows at least count accepted connections; false after a few seconds.
  bool waitForConnections(int count) const;

  int port = 0;
  pid_t pid = -1;
  std::string folder;
  std::string skipReason;
  std::string error;
};

// Base64 of bytes, as LDIF writes binary values.
std::string ldifBase64(const unsigned char* data, size_t size);
