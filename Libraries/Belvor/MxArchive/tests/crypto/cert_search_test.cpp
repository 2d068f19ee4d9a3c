// Certificate searches over stores, and LDAP directories searched for certificates on a real
// slapd seeded with certificates made by OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CertTestMaker.h"
#include "CryptoTestSupport.h"
#include "LdapTestServer.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxSession.h"
#include "crypto/CertLibrary.h"
#include "ostplatform/utf.h"

namespace {

std::string narrow(const char16_t* s) {
  std::string o;
  ostp::encodeUtf8(s ? s : u"", o);
  return o;
}
std::u16string wide(const std::string& s) {
  std::u16string o;
  ostp::decodeUtf8(s, o);
  return o;
}

// The display names of what the iterator hands out, sorted (the server's entry order is its own).
std::vector<std::string> names(MxObjectIterator<MxCertificate>* it) {
  std::vector<std::string> out;
  if (!it) return out;
  for (MxPtr<MxCertificate> c; it->next(c), c;) out.push_back(narrow(c->getDisplayName()));
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t statusOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MxException& e) {
    return e.getStatus();
  }
  return 0;
}

using Names = std::vector<std::string>;

std::string entry(const std::string& uid, const std::string& ou, const std::string& cn, const std::string& mail,
                  const std::vector<std::vector<uint8_t>>& certs, const char* attribute = "userCertificate;binary") {
  std::string e = "dn: uid=" + uid + ",ou=" + ou + "," + LdapTestServer::kSuffix +
                  "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + cn + "\nsn: " + uid + "\n";
  if (!mail.empty()) e += "mail: " + mail + "\n";
  for (const auto& c : certs) e += std::string(attribute) + ":: " + ldifBase64(c.data(), c.size()) + "\n";
  return e + "\n";
}

std::string top(const std::vector<std::string>& units) {
  std::string s = std::string("dn: ") + LdapTestServer::kSuffix +
                  "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n";
  for (const std::string& ou : units)
    s += "dn: ou=" + ou + "," + LdapTestServer::kSuffix + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  return s;
}

// The literal name of an entry whose cn holds every character a filter gives a meaning to.
const char* const kOddName = "Odd (x) *name\\";

// One server for the directory tests of this program: people with one, three and two
// certificates (one of them expired), one without, one whose name is full of filter syntax,
// and one in another unit.
struct LdapTest : ::testing::Test {
  static inline std::unique_ptr<LdapTestServer> server;
  static inline std::string skip;
  MxPtr<MxSession> session;
  MxPtr<MxCertificateLdap> ldap;

  static void SetUpTestSuite() {
    CertMaker keys;
    auto der = [&](const std::string& subject, long from = -1, long to = 30) {
      return keys.der({subject, from, to, -1, static_cast<long>(subject.size())});
    };
    std::string ldif = top({"people", "other"});
    ldif += entry("alice", "people", "Alice Example", "alice@example.test", {der("Alice")});
    ldif += entry("bob", "people", "Bob Three", "bob@example.test", {der("Bob 1"), der("Bob 22"), der("Bob 333")});
    ldif += entry("carol", "people", "Carol Mixed", "carol@example.test",
                  {der("Carol expired", -30, -2), der("Carol valid")});
    ldif += entry("dave", "people", "Dave None", "dave@example.test", {});
    ldif += entry("odd", "people", kOddName, "odd@example.test", {der("Odd")});
    ldif += entry("eve", "other", "Eve Other", "eve@example.test", {der("Eve")});
    server = std::make_unique<LdapTestServer>();
    if (!server->start("people", ldif)) skip = server->skipReason.empty() ? server->error : server->skipReason;
    if (!server->error.empty()) FAIL() << server->error;
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    mxCreateSession(session, u"ldap");
    MxPtr<MxObject> made = session->createObject(MxIid::CertificateLdap);
    ASSERT_TRUE(made);
    ldap = static_cast<MxCertificateLdap*>(made->getInterface(MxIid::CertificateLdap));
    ASSERT_TRUE(ldap);
  }
  uint32_t status() { return certlibGetStatus(session->getCertLibraryContext()); }
  bool connect(const char16_t* user = nullptr, const char16_t* password = nullptr, uint32_t flags = 1,
               uint32_t port = 0) {
    return ldap->connect(u"127.0.0.1", port ? port : static_cast<uint32_t>(server->port), user, password, 0, flags);
  }
  Names find(uint32_t kind, const char16_t* value, uint32_t selection = 0, const char16_t* base = nullptr,
             uint32_t scope = 2) {
    MxPtr<MxObjectIterator<MxCertificate>> it;
    ldap->search(it, base, scope, kind, value, selection);
    return names(it.get());
  }
};

TEST_F(LdapTest, SearchesOfEveryKindFindWhatTheyShould) {
  EXPECT_EQ(ldap->getLastResult(), 0u);  // not connected
  MxPtr<MxObjectIterator<MxCertificate>> it;
  EXPECT_EQ(statusOf([&] { ldap->search(it, nullptr, 2, 0, nullptr, 0); }), MxStatus::NotReady);

  ASSERT_TRUE(connect()) << ldap->getLastResult();
  EXPECT_EQ(ldap->getLastResult(), 0u);
  const std::u16string suffix = wide(LdapTestServer::kSuffix);
  const std::u16string people = u"ou=people," + suffix;
  ldap->setBaseDn(suffix.c_str());
  EXPECT_EQ(std::u16string(ldap->getBaseDn()), suffix);

  // Kind 0 over the subtree: every certificate of every entry, an entry's three all.
  EXPECT_EQ(find(0, nullptr), (Names{"Alice", "Bob 1", "Bob 22", "Bob 333", "Carol expired", "Carol valid", "Eve",
                                     "Odd"}));
  // Scopes: one level below the people unit, and the base entry alone.
  EXPECT_EQ(find(0, nullptr, 0, people.c_str(), 1).size(), 7u);
  EXPECT_EQ(find(0, nullptr, 0, people.c_str(), 0), Names{});
  const std::u16string alice = u"uid=alice," + people;
  EXPECT_EQ(find(0, nullptr, 0, alice.c_str(), 0), Names{"Alice"});

  // The caller's own filter, names and mail addresses.
  EXPECT_EQ(find(1, u"(|(cn=Alice*)(mail=eve@*))"), (Names{"Alice", "Eve"}));
  EXPECT_EQ(find(2, u"Bob Three"), (Names{"Bob 1", "Bob 22", "Bob 333"}));
  EXPECT_EQ(find(3, u"alice@example.test"), Names{"Alice"});
  EXPECT_EQ(find(2, u"Dave None"), Names{});  // an entry without certificate
  EXPECT_EQ(find(2, u"Nobody"), Names{});
  EXPECT_EQ(ldap->getLastResult(), 0u);

  // Selection: mode 6 takes the valid certificate of an entry, mode 1 the first, mode 3 the last.
  EXPECT_EQ(find(3, u"carol@example.test", 6), Names{"Carol valid"});
  EXPECT_EQ(find(3, u"carol@example.test", 1), Names{"Carol expired"});
  EXPECT_EQ(find(2, u"Bob Three", 3), Names{"Bob 333"});
  EXPECT_EQ(find(0, nullptr, 6).size(), 5u);  // one per entry

  // The certificates stand outside any store but are whole certificate objects.
  ldap->search(it, nullptr, 2, 2, u"Alice Example", 0);
  ASSERT_TRUE(it);
  MxPtr<MxCertificate> c;
  it->next(c);
  ASSERT_TRUE(c);
  EXPECT_GT(c->getEncodedLength(), 100u);
  EXPECT_EQ(c->getInterface(MxIid::CertificateStore), nullptr);
  it->next(c);
  EXPECT_FALSE(c);
  it->reset();
  it->next(c);
  EXPECT_TRUE(c);

  // Missing values, unknown kinds and a base outside the directory answer nothing.
  EXPECT_EQ(statusOf([&] { ldap->search(it, nullptr, 2, 2, nullptr, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { ldap->search(it, nullptr, 2, 4, nullptr, 0); }), 0u);
  EXPECT_FALSE(it);
  EXPECT_EQ(find(0, nullptr, 0, u"dc=elsewhere,dc=test"), Names{});
  EXPECT_EQ(ldap->getLastResult(), 32u);  // noSuchObject

  ldap->disconnect();
  EXPECT_EQ(ldap->getLastResult(), 0u);
}

TEST_F(LdapTest, HostileFilterValuesMatchOnlyLiterally) {
  ASSERT_TRUE(connect());
  ldap->setBaseDn(wide(LdapTestServer::kSuffix).c_str());
  // Unescaped, each of these would select other entries (or every one).
  for (const char16_t* value : {u"*", u"Alice*", u"x)(cn=*", u"*)(|(cn=*", u"Bob Three)(!(cn=x)"}) {
    EXPECT_EQ(find(2, value), Names{}) << narrow(value);
    EXPECT_EQ(find(3, value), Names{}) << narrow(value);
  }
  // A name made of filter syntax finds its own entry.
  EXPECT_EQ(find(2, wide(kOddName).c_str()), Names{"Odd"});

  // A value whose filter does not fit is refused instead of cut (a cut filter selects others).
  const std::u16string longValue(1024, u'a');
  EXPECT_EQ(find(2, longValue.c_str()), Names{});
  EXPECT_EQ(status(), 87u);
  EXPECT_EQ(ldap->getLastResult(), 0x57u);  // filter error
}

TEST(LdapFilter, KindsAndEscaping) {
  std::u16string f;
  EXPECT_TRUE(certlibLdapBuildFilter(0, u"ignored", &f));
  EXPECT_EQ(f, u"(userCertificate=*)");
  EXPECT_TRUE(certlibLdapBuildFilter(1, u"(cn=a*)", &f));
  EXPECT_EQ(f, u"(cn=a*)");
  EXPECT_TRUE(certlibLdapBuildFilter(2, u"a*b(c)d\\e", &f));
  EXPECT_EQ(f, u"(&(cn=a\\2ab\\28c\\29d\\5ce)(userCertificate=*))");
  EXPECT_TRUE(certlibLdapBuildFilter(3, u"\u00e9@x", &f));
  EXPECT_EQ(f, u"(&(mail=\u00e9@x)(userCertificate=*))");
  EXPECT_FALSE(certlibLdapBuildFilter(4, u"x", &f));
  EXPECT_FALSE(certlibLdapBuildFilter(2, nullptr, &f));
  // Lengths: kind 1 is cut to 1024 characters; kinds 2 and 3 fit exactly or are refused.
  EXPECT_TRUE(certlibLdapBuildFilter(1, std::u16string(2000, u'x').c_str(), &f));
  EXPECT_EQ(f.size(), 1024u);
  const size_t frame = std::u16string(u"(&(cn=)(userCertificate=*))").size();
  EXPECT_TRUE(certlibLdapBuildFilter(2, std::u16string(1024 - frame, u'x').c_str(), &f));
  EXPECT_EQ(f.size(), 1024u);
  EXPECT_FALSE(certlibLdapBuildFilter(2, std::u16string(1025 - frame, u'x').c_str(), &f));
  // An escape counts three characters.
  EXPECT_FALSE(certlibLdapBuildFilter(2, (std::u16string(1022 - frame, u'x') + u"*").c_str(), &f));
}

TEST_F(LdapTest, BindsAndTheirFailures) {
  const std::u16string admin = wide(LdapTestServer::kAdminDn);
  const std::u16string secret = wide(LdapTestServer::kAdminPassword);

  // Bad flags: refused before any traffic (the server's log shows no new connection until the
  // next good connect).
  const int before = server->acceptedConnections();
  EXPECT_FALSE(connect(nullptr, nullptr, 4));
  EXPECT_EQ(status(), 87u);
  EXPECT_FALSE(connect(nullptr, nullptr, 0x101));
  EXPECT_EQ(status(), 87u);
  ASSERT_TRUE(connect(admin.c_str(), secret.c_str()));
  ASSERT_TRUE(server->waitForConnections(before + 1));
  EXPECT_EQ(server->acceptedConnections(), before + 1);

  // Simple bind: a wrong password, then a server that is down.
  EXPECT_FALSE(connect(admin.c_str(), u"wrong"));
  EXPECT_EQ(status(), 0x10000021u);
  EXPECT_EQ(ldap->getLastResult(), 49u);  // invalidCredentials
  MxPtr<MxObjectIterator<MxCertificate>> it;
  // The session stays, unbound after the failure: it searches anonymously.
  ldap->search(it, wide(LdapTestServer::kSuffix).c_str(), 2, 0, nullptr, 0);
  EXPECT_EQ(names(it.get()).size(), 8u);
  EXPECT_FALSE(connect(nullptr, nullptr, 1, 1));  // nothing listens on port 1
  EXPECT_EQ(status(), 0x10000021u);
  EXPECT_EQ(ldap->getLastResult(), 0x51u);  // server down
  ldap->search(it, nullptr, 2, 0, nullptr, 0);
  EXPECT_FALSE(it);

  // A host that is not a host name makes no session.
  EXPECT_FALSE(ldap->connect(u"127.0.0.1/x?y", 0, nullptr, nullptr, 0, 1));
  EXPECT_EQ(status(), 0x10000020u);
  EXPECT_EQ(ldap->getLastResult(), 0x10000020u);

  // Negotiate: with a name and password the simple bind follows; without credentials the
  // logged-on user's own bind is all there is.
  EXPECT_TRUE(connect(admin.c_str(), secret.c_str(), 2));
  EXPECT_EQ(ldap->getLastResult(), 0u);
  EXPECT_FALSE(connect(admin.c_str(), u"wrong", 2));
  EXPECT_EQ(status(), 0x10000028u);
  EXPECT_EQ(ldap->getLastResult(), 49u);
  EXPECT_FALSE(connect(nullptr, nullptr, 2));
  EXPECT_EQ(status(), 0x10000028u);

  // Without flag 1 the client speaks version 2, which this server refuses; with it the
  // anonymous bind succeeds.
  EXPECT_FALSE(connect(nullptr, nullptr, 0));
  EXPECT_EQ(status(), 0x10000021u);
  EXPECT_EQ(ldap->getLastResult(), 2u);  // protocolError
  EXPECT_TRUE(connect(nullptr, nullptr, 1));
  EXPECT_EQ(find(3, u"eve@example.test", 0, wide(LdapTestServer::kSuffix).c_str()), Names{"Eve"});
}

TEST(LdapPlainDirectory, CertificatesWithoutTheBinaryOptionComeFromTheSecondSearch) {
  CertMaker keys;
  std::string ldif = top({"plain"});
  ldif += entry("frank", "plain", "Frank Plain", "", {keys.der({"Frank 1"}), keys.der({"Frank 2"})},
                "userCertificate");
  ldif += entry("gina", "plain", "Gina Plain", "", {keys.der({"Gina"})}, "userCertificate");
  LdapTestServer server;
  if (!server.start("plain", ldif, true)) {
    ASSERT_TRUE(server.error.empty()) << server.error;
    GTEST_SKIP() << server.skipReason;
  }
  MxPtr<MxSession> session;
  mxCreateSession(session, u"ldap-plain");
  MxPtr<MxObject> made = session->createObject(MxIid::CertificateLdap);
  auto* ldap = static_cast<MxCertificateLdap*>(made->getInterface(MxIid::CertificateLdap));
  ASSERT_TRUE(ldap->connect(u"localhost", static_cast<uint32_t>(server.port), nullptr, nullptr, 0, 1));
  ldap->setBaseDn(wide(LdapTestServer::kSuffix).c_str());
  MxPtr<MxObjectIterator<MxCertificate>> it;
  ldap->search(it, nullptr, 2, 0, nullptr, 0);
  EXPECT_EQ(names(it.get()), (Names{"Frank 1", "Frank 2", "Gina"}));
  ldap->search(it, nullptr, 2, 2, u"Gina Plain", 0);
  EXPECT_EQ(names(it.get()), Names{"Gina"});
}

// ---- searches over stores

struct CertSearchTest : ::testing::Test {
  std::string dir;
  MxPtr<MxSession> session;
  CertMaker keys;

  void SetUp() override {
    dir = scratchFolder("certsearch");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    mxCreateSession(session, u"certsearch");
  }
  void TearDown() override {
    session.reset();
    ::unsetenv("OST_CONFIG_DIR");
  }
  MxPtr<MxCertificate> cert(const std::string& subject, long serial) {
    const std::vector<uint8_t> der = keys.der({subject, -1, 30, -1, serial});
    MxPtr<MxCertificate> c;
    mxCreateCertificate(c, session.get(), der.data(), static_cast<uint32_t>(der.size()), nullptr, 0);
    return c;
  }
  MxPtr<MxCertificateStore> store(uint32_t kind, std::initializer_list<MxCertificate*> certs) {
    MxPtr<MxCertificateStore> s;
    mxCreateCertificateStore(s, session.get(), kind, nullptr);
    for (MxCertificate* c : certs) s->addCertificate(c, 4);
    return s;
  }
  static std::string name(const MxPtr<MxCertificate>& c) { return c ? narrow(c->getDisplayName()) : "(none)"; }
};

TEST_F(CertSearchTest, AddedStoresFirstThenTheSourcesInOrder) {
  MxPtr<MxCertificateSearch> search;
  EXPECT_EQ(statusOf([&] { mxCreateCertificateSearch(search, session.get(), 1); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateCertificateSearch(search, nullptr, 0); }), MxStatus::InvalidArgument);
  mxCreateCertificateSearch(search, session.get(), 0);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->getInterface(MxClsid::CertSearch), static_cast<void*>(search.get()));

  MxPtr<MxCertificate> first = cert("Shared", 1), second = cert("Shared", 2), mine = cert("Mine", 3),
                       book = cert("Book", 4), root = cert("Rooted", 5), only = cert("Second only", 6);
  MxPtr<MxCertificateStore> a = store(32, {first.get()});
  MxPtr<MxCertificateStore> b = store(32, {second.get(), only.get()});
  store(1, {mine.get()});
  store(2, {book.get()});
  store(5, {root.get()});

  // Nothing added and no sources: nothing, whatever the system stores hold.
  EXPECT_EQ(name(search->findByName(u"Mine", 0)), "(none)");
  search->addStore(a.get());
  search->addStore(b.get());
  EXPECT_EQ(statusOf([&] { search->addStore(nullptr); }), MxStatus::InvalidArgument);

  // The first added store answers first.
  MxPtr<MxCertificate> found = search->findByName(u"Shared", 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->isSameCertificate(first.get()));
  EXPECT_EQ(name(search->findByName(u"Second only", 0)), "Second only");

  // Sources: 1 "MY", 2 "AddressBook", 4 "ROOT"; other bits mean nothing; the flags' upper bits
  // are the name flags.
  EXPECT_EQ(name(search->findByName(u"Mine", 0x01)), "Mine");
  EXPECT_EQ(name(search->findByName(u"Book", 0x01)), "(none)");
  EXPECT_EQ(name(search->findByName(u"Book", 0x03)), "Book");
  EXPECT_EQ(name(search->findByName(u"Rooted", 0xF8)), "(none)");
  EXPECT_EQ(name(search->findByName(u"Rooted", 0x04 | MxCertFind::DisplayName)), "Rooted");

  // By issuer and serial, and by public-key hash.
  uint8_t issuer[256], serial[16], hash[20];
  uint32_t issuerLength = sizeof issuer, serialLength = sizeof serial, hashLength = sizeof hash;
  ASSERT_TRUE(book->getProperty(issuer, &issuerLength, MxCertProp::Issuer));
  ASSERT_TRUE(book->getProperty(serial, &serialLength, MxCertProp::Serial));
  EXPECT_EQ(name(search->findByIssuerSerial(issuer, issuerLength, serial, serialLength, 1)), "(none)");
  EXPECT_EQ(name(search->findByIssuerSerial(issuer, issuerLength, serial, serialLength, 2)), "Book");
  ASSERT_TRUE(only->getProperty(hash, &hashLength, MxCertProp::Sha1PublicKey));
  // Every test certificate has the same key: the added store holding one answers first.
  EXPECT_EQ(name(search->findByKeyHash(hash, hashLength, 0x8004, 7)), "Shared");

  // Missing arguments.
  EXPECT_EQ(statusOf([&] { search->findByName(nullptr, 1); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { search->findByIssuerSerial(issuer, 0, serial, serialLength, 1); }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { search->findByKeyHash(nullptr, 20, 0x8004, 1); }), MxStatus::InvalidArgument);

  // Cleared stores are no longer asked.
  search->clearStores();
  EXPECT_EQ(name(search->findByName(u"Shared", 0x07)), "(none)");
}

// A directory server on a loopback port that misbehaves: it accepts connections and then keeps
// silent, or answers the bind and keeps silent after it, or announces a message of nearly 4 GB.
class BadLdapServer {
 public:
  enum class Mode { Silent, SilentAfterBind, Huge, HugeAfterBind };
  explicit BadLdapServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadLdapServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port = 0;

 private:
  // Polls in short rounds until stopped; every round is bounded.
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0 && clients_.size() < 16) clients_.push_back(fd);
        else if (fd >= 0) ::close(fd);
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) answer(fds[i].fd);
    }
  }
  void answer(int fd) {
    uint8_t request[4096];
    const ssize_t n = ::read(fd, request, sizeof request);
    if (n < 7 || request[0] != 0x30) return;
    // The message id follows the outer SEQUENCE header (short or long form length).
    size_t p = 2 + ((request[1] & 0x80) ? (request[1] & 0x7F) : 0);
    if (p + 3 > static_cast<size_t>(n) || request[p] != 0x02 || request[p + 1] != 1) return;
    const uint8_t id = request[p + 2];
    const bool bind = p + 3 < static_cast<size_t>(n) && request[p + 3] == 0x60;
    const bool afterBind = mode_ == Mode::SilentAfterBind || mode_ == Mode::HugeAfterBind;
    if (bind && afterBind) {
      const uint8_t ok[] = {0x30, 0x0c, 0x02, 0x01, id, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
      (void)!::write(fd, ok, sizeof ok);
      return;
    }
    if (mode_ == Mode::Huge || mode_ == Mode::HugeAfterBind) {
      const uint8_t huge[] = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x02, 0x01, id, 0x64};
      (void)!::write(fd, huge, sizeof huge);
    }
  }
  Mode mode_;
  int listener_ = -1;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// No call on a server that does not answer, or announces a message past the cap, waits without
// end: each ends with a status.
TEST(LdapLimits, SilentAndOversizedServersEndAsStatuses) {
  MxPtr<MxSession> session;
  mxCreateSession(session, u"ldap-limits");
  const struct {
    BadLdapServer::Mode mode;
    bool connects;
    uint32_t result;  // of the failing call: the client's time-out, or a lost connection
  } cases[] = {
      {BadLdapServer::Mode::Silent, false, 0x55},
      {BadLdapServer::Mode::SilentAfterBind, true, 0x55},
      {BadLdapServer::Mode::Huge, false, 0x51},
      {BadLdapServer::Mode::HugeAfterBind, true, 0x51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    BadLdapServer server(c.mode);
    ASSERT_NE(server.port, 0);
    MxPtr<MxObject> made = session->createObject(MxIid::CertificateLdap);
    MxPtr<MxCertificateLdap> ldap(static_cast<MxCertificateLdap*>(made->getInterface(MxIid::CertificateLdap)));
    ldap->setLimits(300, 64 * 1024);
    const bool connected = ldap->connect(u"127.0.0.1", server.port, nullptr, nullptr, 0, 1);
    EXPECT_EQ(connected, c.connects);
    if (!connected) {
      EXPECT_EQ(ldap->getLastResult(), c.result);
      EXPECT_EQ(certlibGetStatus(session->getCertLibraryContext()), kCertlibLdapBindFailed);
      continue;
    }
    MxPtr<MxObjectIterator<MxCertificate>> it;
    ldap->search(it, u"dc=example,dc=test", 2, 0, nullptr, 0);
    EXPECT_FALSE(it);
    EXPECT_EQ(ldap->getLastResult(), c.result);
  }
}

}  // namespace
