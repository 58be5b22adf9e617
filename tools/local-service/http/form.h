// A request's fields: a multipart body's parts, or the form-encoded body and the query string.
#ifndef CLOUDPRINT_LOCAL_SERVICE_FORM_H
#define CLOUDPRINT_LOCAL_SERVICE_FORM_H

#include <httplib.h>

#include <string>

#include "base/text.h"
#include "http/body.h"

namespace lsvc {

class Form {
 public:
  Form(const httplib::Request& req, const Body& body);

  bool multipart() const { return body_.multipart; }

  // The first value of `name`, or "" when the request has no such field.
  std::string Get(const std::string& name) const;

 private:
  const Body& body_;
  Fields fields_;
};

}  // namespace lsvc

#endif
