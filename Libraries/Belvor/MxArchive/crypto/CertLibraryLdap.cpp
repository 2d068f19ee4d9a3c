// The certificate library's directory connection: one LDAP session of the LDAP client library,
// bound simply or with Negotiate, and searches that collect the certificates of the entries
// found.
#include <ldap.h>
#include <sasl/sasl.h>

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/CertLibrary.h"
#include "ostplatform/utf.h"

namespace {

constexpr int kDefaultPort = 389;
constexpr const char* kNegotiateMechanism = "GSS-SPNEGO";

LDAP* sessionOf(CertlibLdap* ldap) { return static_cast<LDAP*>(ldap->session); }

// The client reports its own failures (no server, no memory, ...) as small negative numbers;
// the directory connection keeps them as the positive codes the LDAP C interface gives them
// (LDAP_SERVER_DOWN 0x51 ... LDAP_REFERRAL_LIMIT_EXCEEDED 0x61).
uint32_t resultCode(int rc) {
  if (rc < 0 && rc >= -17) return static_cast<uint32_t>(0x50 - rc);
  return static_cast<uint32_t>(rc);
}

bool toUtf8(const char16_t* text, std::string* out) {
  out->clear();
  return !text || ostp::encodeUtf8(text, *out);
}

void wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// A host name goes into the client's URL: refuse what would change more than the host there.
bool buildUrl(const std::string& host, uint32_t port, std::string* url) {
  for (unsigned char c : host)
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '%' || c == '\\' || c == 0x7F) return false;
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";  // an IPv6 address
  *url = "ldap://" + h + ":" + std::to_string(port ? port : kDefaultPort);
  return true;
}

timeval timeoutOf(const CertlibLdap* ldap) {
  const uint32_t ms = ldap->timeoutMs ? ldap->timeoutMs : kCertlibLdapDefaultTimeoutMs;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// No call waits without end: the connection and every synchronous operation have a time-out,
// and a message announcing more than the cap is refused before anything is reserved for it.
bool applyLimits(CertlibLdap* ldap, LDAP* ld) {
  const timeval tv = timeoutOf(ldap);
  if (ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) != LDAP_OPT_SUCCESS) return false;
  if (ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv) != LDAP_OPT_SUCCESS) return false;
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb) return false;
  ber_len_t max = ldap->maxMessage ? ldap->maxMessage : kCertlibLdapDefaultMaxMessage;
  return ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max) == 1;
}

// SASL prompts of the Negotiate bind are answered with their defaults: the mechanism takes the
// identity of the logged-on user from its own credentials.
int answerDefaults(LDAP*, unsigned, void*, void* prompts) {
  for (auto* p = static_cast<sasl_interact_t*>(prompts); p && p->id != SASL_CB_LIST_END; ++p) {
    const char* answer = p->defresult ? p->defresult : "";
    p->result = answer;
    p->len = static_cast<unsigned>(std::strlen(answer));
  }
  return LDAP_SUCCESS;
}

int simpleBind(LDAP* ld, const std::string& dn, const std::string& password, bool hasDn, bool hasPassword) {
  berval cred{};
  cred.bv_val = hasPassword ? const_cast<char*>(password.c_str()) : nullptr;
  cred.bv_len = hasPassword ? password.size() : 0;
  return ldap_sasl_bind_s(ld, hasDn ? dn.c_str() : nullptr, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// RFC 4515: '*', '(', ')', '\' and NUL in an assertion value are written as '\' and two hex
// digits, so the value cannot change what the filter selects.
void appendEscaped(std::u16string* out, const char16_t* value) {
  static const char16_t kHex[] = u"0123456789abcdef";
  for (const char16_t* p = value; *p; ++p) {
    const char16_t c = *p;
    if (c == u'*' || c == u'(' || c == u')' || c == u'\\' || c == 0) {
      out->push_back(u'\\');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(c);
    }
  }
}

// Every certificate among the values of every attribute of the entry, or null.
CertlibList* entryCertificates(CertlibContext* ctx, LDAP* ld, LDAPMessage* entry) {
  CertlibList* list = nullptr;
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &ber); name; name = ldap_next_attribute(ld, entry, ber)) {
    if (berval** values = ldap_get_values_len(ld, entry, name)) {
      for (berval** v = values; *v; ++v) {
        CertlibCert* cert = certlibCreateCertificate(ctx, ostp::cert::kEncoding,
                                                     reinterpret_cast<const uint8_t*>((*v)->bv_val),
                                                     static_cast<uint32_t>((*v)->bv_len));
        if (!cert) continue;
        if (!list) list = certlibListCreate(ctx);
        if (list) certlibListAdd(ctx, list, cert);
        certlibFreeCertificate(ctx, cert);
      }
      ldap_value_free_len(values);
    }
    ldap_memfree(name);
  }
  if (ber) ber_free(ber, 0);
  if (list && list->count == 0) {
    certlibListFree(ctx, list);
    list = nullptr;
  }
  return list;
}

// Appends the certificates of every entry of the result to *result (made on first need).
void collect(CertlibLdap* ldap, LDAPMessage* message, uint32_t selection, CertlibList** result) {
  CertlibContext* ctx = ldap->context;
  LDAP* ld = sessionOf(ldap);
  ldap->entryCount = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, message); e; e = ldap_next_entry(ld, e)) {
    ++ldap->entryCount;
    CertlibList* entry = entryCertificates(ctx, ld, e);
    if (!entry) continue;
    if (!*result) *result = certlibListCreate(ctx);
    if (*result) {
      CertlibCert* chosen = selection ? certlibSelectCertificate(ctx, entry, selection) : nullptr;
      if (chosen) {
        certlibListAdd(ctx, *result, chosen);
      } else {
        for (CertlibCert* c = certlibListNext(ctx, entry, 0); c; c = certlibListNext(ctx, entry, 1))
          certlibListAdd(ctx, *result, c);
      }
    }
    certlibListFree(ctx, entry);
  }
  if (*result) (*result)->cursor = (*result)->first;
}

}  // namespace

CertlibLdap* certlibLdapCreate(CertlibContext* ctx) {
  if (!ctx) return nullptr;
  auto* ldap = static_cast<CertlibLdap*>(std::calloc(1, sizeof(CertlibLdap)));
  if (!ldap) {
    certlibSetStatus(ctx, kCertlibNoMemory);
    return nullptr;
  }
  ldap->context = ctx;
  return ldap;
}

int certlibLdapConnect(CertlibLdap* ldap, const char16_t* host, uint32_t port, const char16_t* user,
                       const char16_t* password, uint32_t reserved, uint32_t flags) {
  (void)reserved;
  if (!ldap || !ldap->context) return 0;
  CertlibContext* ctx = ldap->context;
  if (flags & ~(kCertlibLdapVersion3 | kCertlibLdapNegotiate)) {
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return 0;
  }
  if (flags & kCertlibLdapNegotiate) flags |= kCertlibLdapVersion3;
  if (ldap->session) {
    ldap->lastResult = resultCode(ldap_unbind_ext_s(sessionOf(ldap), nullptr, nullptr));
    ldap->session = nullptr;
  }

  std::string hostText, url;
  LDAP* ld = nullptr;
  if (!toUtf8(host, &hostText) || !buildUrl(hostText, port, &url) || ldap_initialize(&ld, url.c_str()) != 0 || !ld) {
    ldap->lastResult = kCertlibLdapNoSession;
    certlibSetStatus(ctx, kCertlibLdapNoSession);
    return 0;
  }
  ldap->session = ld;
  if (!applyLimits(ldap, ld)) {
    ldap->lastResult = resultCode(LDAP_OPT_ERROR);
    certlibSetStatus(ctx, kCertlibLdapNoSession);
    return 0;
  }

  if (flags & kCertlibLdapVersion3) {
    const int version = LDAP_VERSION3;
    const int rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap->lastResult = resultCode(rc);
    if (rc != LDAP_SUCCESS) {
      certlibSetStatus(ctx, kCertlibLdapVersionNotSet);
      return 0;
    }
  }

  std::string dn, secret;
  if (!toUtf8(user, &dn) || !toUtf8(password, &secret)) {
    wipe(&secret);
    ldap->lastResult = resultCode(LDAP_PARAM_ERROR);
    certlibSetStatus(ctx, (flags & kCertlibLdapNegotiate) ? kCertlibLdapNegotiateFailed : kCertlibLdapBindFailed);
    return 0;
  }
  int rc;
  if (flags & kCertlibLdapNegotiate) {
    if (user || password) {
      // The client's Negotiate mechanism binds with the logged-on user's own credentials and
      // cannot take a name and password: a bind with an explicit identity has no Negotiate
      // form here and goes to the simple bind.
      rc = simpleBind(ld, dn, secret, user != nullptr, password != nullptr);
    } else {
      rc = ldap_sasl_interactive_bind_s(ld, nullptr, kNegotiateMechanism, nullptr, nullptr, LDAP_SASL_QUIET,
                                        &answerDefaults, nullptr);
    }
    ldap->lastResult = resultCode(rc);
    if (rc != LDAP_SUCCESS) certlibSetStatus(ctx, kCertlibLdapNegotiateFailed);
  } else {
    rc = simpleBind(ld, dn, secret, user != nullptr, password != nullptr);
    ldap->lastResult = resultCode(rc);
    if (rc != LDAP_SUCCESS) certlibSetStatus(ctx, kCertlibLdapBindFailed);
  }
  wipe(&secret);
  return rc == LDAP_SUCCESS ? 1 : 0;
}

void certlibLdapSetLimits(CertlibLdap* ldap, uint32_t timeoutMs, uint32_t maxMessage) {
  if (!ldap) return;
  ldap->timeoutMs = timeoutMs;
  ldap->maxMessage = maxMessage;
}

uint32_t certlibLdapGetResult(CertlibLdap* ldap) { return ldap ? ldap->lastResult : 0; }

void certlibLdapClose(CertlibLdap* ldap) {
  if (!ldap) return;
  if (ldap->session) ldap->lastResult = resultCode(ldap_unbind_ext_s(sessionOf(ldap), nullptr, nullptr));
  std::free(ldap);
}

bool certlibLdapBuildFilter(uint32_t kind, const char16_t* value, std::u16string* filter) {
  filter->clear();
  switch (kind) {
    case 0: *filter = u"(userCertificate=*)"; return true;
    case 1:
      if (!value) return false;
      *filter = value;
      if (filter->size() > kCertlibLdapFilterMax) filter->resize(kCertlibLdapFilterMax);
      return true;
    case 2:
    case 3:
      if (!value) return false;
      *filter = kind == 2 ? u"(&(cn=" : u"(&(mail=";
      appendEscaped(filter, value);
      *filter += u")(userCertificate=*))";
      // A filter that does not fit is refused rather than cut: a cut filter selects other entries.
      if (filter->size() > kCertlibLdapFilterMax) {
        filter->clear();
        return false;
      }
      return true;
    default: return false;
  }
}

CertlibList* certlibLdapSearch(CertlibLdap* ldap, const char16_t* baseDn, uint32_t scope, uint32_t kind,
                               const char16_t* value, uint32_t selection, uint32_t reserved) {
  (void)reserved;
  if (!ldap || !ldap->session || !ldap->context) return nullptr;
  CertlibContext* ctx = ldap->context;
  std::u16string filter16;
  if (!certlibLdapBuildFilter(kind, value, &filter16)) {
    if (kind <= 3) {
      ldap->lastResult = resultCode(LDAP_FILTER_ERROR);
      certlibSetStatus(ctx, kCertlibInvalidParameter);
    }
    return nullptr;
  }
  std::string filter, base;
  if (!ostp::encodeUtf8(filter16, filter) || !toUtf8(baseDn, &base)) {
    ldap->lastResult = resultCode(LDAP_PARAM_ERROR);
    certlibSetStatus(ctx, kCertlibInvalidParameter);
    return nullptr;
  }
  LDAP* ld = sessionOf(ldap);
  CertlibList* result = nullptr;
  const char* const attributeNames[] = {"userCertificate;binary", "userCertificate"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* attributes[] = {const_cast<char*>(attributeNames[attempt]), nullptr};
    LDAPMessage* message = nullptr;
    timeval tv = timeoutOf(ldap);
    const int rc = ldap_search_ext_s(ld, baseDn ? base.c_str() : nullptr, static_cast<int>(scope), filter.c_str(),
                                     attributes, 0, nullptr, nullptr, &tv, LDAP_NO_LIMIT, &message);
    ldap->lastResult = resultCode(rc);
    if (rc == LDAP_SUCCESS) collect(ldap, message, selection, &result);
    if (message) ldap_msgfree(message);
    // Entries that publish their certificates without the binary option are asked again.
    if (rc != LDAP_SUCCESS || ldap->entryCount == 0 || (result && result->count > 0)) break;
  }
  return result;
}
