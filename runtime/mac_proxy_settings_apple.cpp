// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <cstring>
#include <vector>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/mac_proxy_settings.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

using kind = base::proxySettingValue::kind;

base::proxySettingValue valueOf(CFTypeRef v) {
  base::proxySettingValue out;
  const CFTypeID type = CFGetTypeID(v);
  if (type == CFNumberGetTypeID()) {
    int64_t n = 0;
    // A number with a fraction is no Enable and no port: it reads as another kind.
    if (!CFNumberIsFloatType(static_cast<CFNumberRef>(v)) &&
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n)) {
      out.type = kind::number;
      out.number = n;
    }
  } else if (type == CFBooleanGetTypeID()) {
    out.type = kind::number;
    out.number = CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? 1 : 0;
  } else if (type == CFStringGetTypeID()) {
    out.type = kind::text;
    out.text = utf8(static_cast<CFStringRef>(v));
  } else if (type == CFArrayGetTypeID()) {
    out.type = kind::list;
    const auto list = static_cast<CFArrayRef>(v);
    const CFIndex count = CFArrayGetCount(list);
    for (CFIndex i = 0; i < count; ++i) {
      CFTypeRef element = CFArrayGetValueAtIndex(list, i);
      if (element && CFGetTypeID(element) == CFStringGetTypeID()) {
        out.list.push_back(utf8(static_cast<CFStringRef>(element)));
      } else {
        ++out.otherElements;
      }
    }
  }
  return out;
}

base::error describe(std::string_view what, CFErrorRef err) {
  std::string text(what);
  if (err) {
    cfOwner<CFStringRef> description(CFErrorCopyDescription(err));
    if (description.ref) text += ": " + utf8(description.ref);
  }
  return base::newError(text);
}

// What one run of the script handed back, kept past the callback.
struct scriptRun {
  bool done = false;
  CFArrayRef proxies = nullptr;
  CFErrorRef error = nullptr;
};

void scriptFinished(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* run = static_cast<scriptRun*>(client);
  run->done = true;
  // Both belong to CFNetwork beyond this call: each is kept with a reference of its own.
  if (error) {
    CFRetain(error);
    run->error = error;
  }
  if (proxies) {
    CFRetain(proxies);
    run->proxies = proxies;
  }
  CFRunLoopStop(CFRunLoopGetCurrent());
}

autoConfigAnswer firstUsable(CFArrayRef proxies, CFURLRef target, int depth);

// Runs a script CFNetwork fetches (or was given) on this thread's run loop, in a mode
// of its own so that nothing else of the program runs meanwhile, for at most
// kAutoConfigSeconds.
autoConfigAnswer runScript(CFURLRef scriptUrl, CFStringRef scriptText, CFURLRef target, int depth) {
  scriptRun run;
  CFStreamClientContext context = {0, &run, nullptr, nullptr, nullptr};
  cfOwner<CFRunLoopSourceRef> source(
      scriptUrl
          ? CFNetworkExecuteProxyAutoConfigurationURL(scriptUrl, target, &scriptFinished, &context)
          : CFNetworkExecuteProxyAutoConfigurationScript(scriptText, target, &scriptFinished,
                                                         &context));
  if (!source.ref) return {"", base::newError(texts::pacCouldNotStart())};
  const CFStringRef mode = CFSTR("no.fjelltavlaren.proxy-auto-config");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.ref, mode);
  const CFAbsoluteTime giveUpAt = CFAbsoluteTimeGetCurrent() + kAutoConfigSeconds;
  while (!run.done) {
    const CFTimeInterval left = giveUpAt - CFAbsoluteTimeGetCurrent();
    if (left <= 0) break;
    (void)CFRunLoopRunInMode(mode, left, false);
  }
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.ref, mode);
  CFRunLoopSourceInvalidate(source.ref);
  cfOwner<CFArrayRef> proxies(run.proxies);
  cfOwner<CFErrorRef> error(run.error);
  if (!run.done) {
    return {"", base::newError(texts::pacTimedOut())};
  }
  if (error.ref || !proxies.ref) {
    return {"", describe(texts::pacFailed(), error.ref)};
  }
  return firstUsable(proxies.ref, target, depth + 1);
}

// DIRECT, or the first HTTP or HTTPS proxy of CFNetwork's list; a script in the list
// is run for it. The host and port are checked as the settings' own are.
autoConfigAnswer firstUsable(CFArrayRef proxies, CFURLRef target, int depth) {
  const CFIndex count = proxies ? CFArrayGetCount(proxies) : 0;
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef item = CFArrayGetValueAtIndex(proxies, i);
    if (!item || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
    const auto entry = static_cast<CFDictionaryRef>(item);
    CFTypeRef type = CFDictionaryGetValue(entry, kCFProxyTypeKey);
    if (!type || CFGetTypeID(type) != CFStringGetTypeID()) continue;
    if (CFEqual(type, kCFProxyTypeNone)) return {};
    if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) {
      CFTypeRef host = CFDictionaryGetValue(entry, kCFProxyHostNameKey);
      CFTypeRef port = CFDictionaryGetValue(entry, kCFProxyPortNumberKey);
      base::proxyDictionary d{{"HTTPEnable", {.type = kind::number, .number = 1}}};
      if (host) d["HTTPProxy"] = valueOf(host);
      if (port) d["HTTPPort"] = valueOf(port);
      base::settingsReading r = base::readProxySettings(d);
      if (!r.settings.http) {
        return {"", base::newError(texts::pacBadProxy())};
      }
      return {r.settings.http->url, {}};
    }
    // A script's answer naming another script is not followed further.
    if (depth > 0) continue;
    if (CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
      CFTypeRef script = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey);
      if (script && CFGetTypeID(script) == CFURLGetTypeID())
        return runScript(static_cast<CFURLRef>(script), nullptr, target, depth);
    } else if (CFEqual(type, kCFProxyTypeAutoConfigurationJavaScript)) {
      CFTypeRef script = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey);
      if (script && CFGetTypeID(script) == CFStringGetTypeID())
        return runScript(nullptr, static_cast<CFStringRef>(script), target, depth);
    }
    // SOCKS and FTP proxies are not for these requests.
  }
  return {};
}

}  // namespace

macProxyDictionary readMacProxyDictionary() {
  cfOwner<CFDictionaryRef> proxies(SCDynamicStoreCopyProxies(nullptr));
  if (!proxies.ref) return {};
  const CFIndex count = CFDictionaryGetCount(proxies.ref);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(proxies.ref, keys.data(), values.data());
  base::proxyDictionary d;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i] || !values[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID()) continue;
    d[utf8(static_cast<CFStringRef>(keys[i]))] = valueOf(values[i]);
  }
  return {std::move(d), {}};
}

autoConfigAnswer autoConfigProxy(const base::systemProxySettings&, std::string_view url) {
  cfOwner<CFDictionaryRef> proxies(SCDynamicStoreCopyProxies(nullptr));
  if (!proxies.ref) return {};
  cfOwner<CFURLRef> target(
      CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(url.data()),
                           static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8, nullptr));
  if (!target.ref) return {"", base::newError(texts::pacBadAddress())};
  cfOwner<CFArrayRef> list(CFNetworkCopyProxiesForURL(target.ref, proxies.ref));
  return firstUsable(list.ref, target.ref, 0);
}

}  // namespace runtime

#endif  // __APPLE__
