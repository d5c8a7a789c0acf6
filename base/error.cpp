#include "base/error.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"

namespace base {

namespace {
const std::string emptyText;
}

const std::string& error::message() const {
  return impl_ ? impl_->message : emptyText;
}

error error::cause() const {
  return impl_ ? error(impl_->cause) : error();
}

bool error::holdsOutsideText() const {
  return impl_ && impl_->outsideText;
}

error newError(std::string message) {
  auto i = std::make_shared<error::impl>();
  i->message = std::move(message);
  return error(std::move(i));
}

error wrap(const error& cause, std::string_view context) {
  auto i = std::make_shared<error::impl>();
  i->message = fmt::format("{}: {}", context, cause.message());
  i->cause = cause.impl_;
  i->outsideText = cause.holdsOutsideText();
  if (cause.impl_ && cause.impl_->outputBytes > 0) {
    i->outputAt = context.size() + 2 + cause.impl_->outputAt;
    i->outputBytes = cause.impl_->outputBytes;
  }
  return error(std::move(i));
}

error errorWithCause(std::string message, const error& cause) {
  auto i = std::make_shared<error::impl>();
  i->message = std::move(message);
  i->cause = cause.impl_;
  return error(std::move(i));
}

error fromOutside(const error& e) {
  if (!e) return e;
  auto i = std::make_shared<error::impl>(*e.impl_);
  i->outsideText = true;
  return error(std::move(i));
}

error withCommandOutput(const error& e, size_t at, size_t bytes) {
  if (!e) return e;
  auto i = std::make_shared<error::impl>(*e.impl_);
  i->outputAt = std::min(at, i->message.size());
  i->outputBytes = std::min(bytes, i->message.size() - i->outputAt);
  return error(std::move(i));
}

std::string logText(const error& e) {
  if (!e) return {};
  std::string_view m = e.impl_->message;
  const size_t at = e.impl_->outputAt, bytes = e.impl_->outputBytes;
  if (bytes == 0) return escapeControls(m);
  return escapeControls(m.substr(0, at)) + escapeControlsKeepingLines(m.substr(at, bytes)) +
         escapeControls(m.substr(at + bytes));
}

std::string systemErrorText(int errnum) {
  return std::generic_category().message(errnum);
}

error systemError(std::string_view context, int errnum) {
  std::string text = systemErrorText(errnum);
  if (context.empty()) return newError(std::move(text));
  return newError(fmt::format("{}: {}", context, text));
}

const error errAborted = newError("");

}  // namespace base
