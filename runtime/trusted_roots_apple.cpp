// The Mac's trusted roots from the Security framework: Apple's own anchors
// (SecTrustCopyAnchorCertificates) and every certificate with trust settings in the admin
// and user domains that those settings make a trusted root for TLS. An empty settings
// array means "trusted for everything"; an entry that denies trust is left out.
#include <Security/Security.h>

#include <string>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/trusted_roots.hpp"

namespace runtime {

namespace {

base::error securityError(const char* call, OSStatus status) {
  return base::newError(std::string(call) + ": OSStatus " + std::to_string(status));
}

// The result of one usage-constraints dictionary; kSecTrustSettingsResultTrustRoot when
// it names none, as SecTrustSettings.h defines.
SecTrustSettingsResult resultOf(CFDictionaryRef constraints) {
  const void* value = CFDictionaryGetValue(constraints, kSecTrustSettingsResult);
  SInt32 result = kSecTrustSettingsResultTrustRoot;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &result);
  return static_cast<SecTrustSettingsResult>(result);
}

// Whether a usage-constraints dictionary speaks of TLS as the machine and the container
// use it: any policy or the SSL policy, and not only for one host name.
bool appliesToTls(CFDictionaryRef constraints) {
  if (CFDictionaryGetValue(constraints, kSecTrustSettingsPolicyString)) return false;
  const void* policy = CFDictionaryGetValue(constraints, kSecTrustSettingsPolicy);
  if (!policy) return true;
  if (CFGetTypeID(policy) != SecPolicyGetTypeID()) return false;
  CFDictionaryRef raw =
      SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(policy)));
  if (!raw) return false;
  cfOwner<CFDictionaryRef> properties(raw);
  const void* oid = CFDictionaryGetValue(properties.ref, kSecPolicyOid);
  return oid && CFEqual(oid, kSecPolicyAppleSSL);
}

// Whether the settings in `domain` make `certificate` a trusted root: an empty array
// trusts it for everything (Go once read that as no trust: golang/go#24652); otherwise
// the first dictionary for TLS whose result is not "unspecified" decides, so one that
// denies trust leaves it out. A certificate whose settings say nothing either way is not
// added.
bool trustedAsRoot(SecCertificateRef certificate, SecTrustSettingsDomain domain) {
  CFArrayRef raw = nullptr;
  if (SecTrustSettingsCopyTrustSettings(certificate, domain, &raw) != errSecSuccess || !raw)
    return false;
  cfOwner<CFArrayRef> settings(raw);
  const CFIndex count = CFArrayGetCount(settings.ref);
  if (count == 0) return true;
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = CFArrayGetValueAtIndex(settings.ref, i);
    if (!item || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
    auto constraints = static_cast<CFDictionaryRef>(item);
    if (!appliesToTls(constraints)) continue;
    switch (resultOf(constraints)) {
      case kSecTrustSettingsResultDeny:
        return false;
      case kSecTrustSettingsResultTrustRoot:
      case kSecTrustSettingsResultTrustAsRoot:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string commonNameOf(SecCertificateRef certificate) {
  CFStringRef raw = nullptr;
  if (SecCertificateCopyCommonName(certificate, &raw) != errSecSuccess || !raw) return {};
  cfOwner<CFStringRef> name(raw);
  return utf8(name.ref);
}

// Adds the trusted roots of `domain` that `all` lacks; no settings there is no error.
base::error addDomain(SecTrustSettingsDomain domain, CFMutableArrayRef all, macRoots& roots) {
  CFArrayRef raw = nullptr;
  OSStatus status = SecTrustSettingsCopyCertificates(domain, &raw);
  if (status == errSecNoTrustSettings) return {};
  if (status != errSecSuccess || !raw)
    return securityError("SecTrustSettingsCopyCertificates", status);
  cfOwner<CFArrayRef> certificates(raw);
  for (CFIndex i = 0; i < CFArrayGetCount(certificates.ref); ++i) {
    const void* item = CFArrayGetValueAtIndex(certificates.ref, i);
    if (!item || CFGetTypeID(item) != SecCertificateGetTypeID()) continue;
    auto certificate = static_cast<SecCertificateRef>(const_cast<void*>(item));
    if (!trustedAsRoot(certificate, domain)) continue;
    // Already there (Apple's own, or the other domain's): one copy in the bundle.
    if (CFArrayContainsValue(all, CFRangeMake(0, CFArrayGetCount(all)), certificate)) continue;
    CFArrayAppendValue(all, certificate);
    roots.addedNames.push_back(commonNameOf(certificate));
  }
  return {};
}

}  // namespace

macRoots readMacRoots() {
  macRoots roots;
  CFArrayRef rawAnchors = nullptr;
  OSStatus status = SecTrustCopyAnchorCertificates(&rawAnchors);
  if (status != errSecSuccess || !rawAnchors) {
    roots.err = securityError("SecTrustCopyAnchorCertificates", status);
    return roots;
  }
  cfOwner<CFArrayRef> anchors(rawAnchors);
  cfOwner<CFMutableArrayRef> all(CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, anchors.ref));
  if (!all.ref) {
    roots.err = securityError("CFArrayCreateMutableCopy", errSecAllocate);
    return roots;
  }
  for (SecTrustSettingsDomain domain :
       {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
    if (base::error e = addDomain(domain, all.ref, roots)) {
      roots.err = e;
      roots.addedNames.clear();
      return roots;
    }
  }
  if (roots.addedNames.empty()) return roots;
  CFDataRef rawPem = nullptr;
  status = SecItemExport(all.ref, kSecFormatPEMSequence, kSecItemPemArmour, nullptr, &rawPem);
  if (status != errSecSuccess || !rawPem) {
    roots.err = securityError("SecItemExport", status);
    roots.addedNames.clear();
    return roots;
  }
  cfOwner<CFDataRef> pem(rawPem);
  roots.pem.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(pem.ref)),
                   static_cast<size_t>(CFDataGetLength(pem.ref)));
  return roots;
}

}  // namespace runtime
