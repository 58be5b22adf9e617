/*
 * Collects the form-encoded body's fields, then the query's, into one list that Get scans in
 * order, so a body value wins over a query value of the same name.
 */
#include "http/form.h"

namespace lsvc {

// Only a reference to the body is kept, so it must outlive the form.
Form::Form(const httplib::Request& req, const Body& body) : body_(body) {
  // Get asks the body for its parts instead; the query is not consulted then.
  if (body.multipart) return;
  const std::string type = req.get_header_value("Content-Type");
  if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
    fields_ = DecodeForm(body.text);
  }
  const std::size_t query = req.target.find('?');
  if (query != std::string::npos) {
    const Fields more = DecodeForm(req.target.substr(query + 1));
    fields_.insert(fields_.end(), more.begin(), more.end());
  }
}

std::string Form::Get(const std::string& name) const {
  if (body_.multipart) {
    const httplib::MultipartFormData* part = body_.Part(name);
    return part != nullptr ? part->content : "";
  }
  for (const auto& [key, value] : fields_) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace lsvc
