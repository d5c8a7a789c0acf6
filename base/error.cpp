#include "base/error.hpp"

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

error newError(std::string message) {
  auto i = std::make_shared<error::impl>();
  i->message = std::move(message);
  return error(std::move(i));
}

error wrap(const error& cause, std::string_view context) {
  auto i = std::make_shared<error::impl>();
  i->message = fmt::format("{}: {}", context, cause.message());
  i->cause = cause.impl_;
  return error(std::move(i));
}

const error errAborted = newError("");

}  // namespace base
