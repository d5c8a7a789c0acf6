// Built everywhere but on a Mac (see runtime/CMakeLists.txt). Linux has no keychain:
// FJT_TEST_TRUSTED_ROOTS names a PEM file whose certificates stand for the roots the
// school's device management added; without it the Mac adds none. The common names come
// from OpenSSL, as the Mac's come from its Security framework.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "runtime/seam_file.hpp"
#include "runtime/trusted_roots.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string commonNameOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

macRoots readMacRoots() {
  macRoots roots;
  const char* seam = std::getenv(kTrustedRootsSeam);
  if (!seam || !*seam) return roots;
  std::string pem;
  if (base::error e = readSeamFile(seam, pem, texts::pemHoldsNoCertificate(seam))) {
    roots.err = e;
    return roots;
  }
  std::unique_ptr<BIO, bioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    std::unique_ptr<X509, x509Free> certificate(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    roots.addedNames.push_back(commonNameOf(certificate.get()));
  }
  ERR_clear_error();  // the end of the text reads as an error; nothing else is kept
  if (roots.addedNames.empty()) {
    roots.err = base::newError(texts::pemHoldsNoCertificate(seam));
    return roots;
  }
  roots.pem = std::move(pem);
  return roots;
}

}  // namespace runtime
