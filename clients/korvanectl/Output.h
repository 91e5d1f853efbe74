#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/message.h>

#include "Korvane.pb.h"

namespace korvanectl {

/// The daemon answered with an unsuccessful status; `response` is that answer.
class RequestFailed : public std::runtime_error {
public:
    explicit RequestFailed(const Korvane::GenericResponse& response)
        : std::runtime_error(response.status().error_message()), response(response) {}
    Korvane::GenericResponse response;
};

/// The daemon answered with something that is not the expected response.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Decodes a response body as `Response`, after checking its status and its type name.
template <typename Response>
Response decode_response(const std::string& body) {
    Korvane::GenericResponse generic;
    if (!generic.ParseFromString(body)) {
        throw ProtocolError("the daemon sent a response that does not decode");
    }
    if (!generic.status().successful()) {
        throw RequestFailed(generic);
    }
    const std::string& type = generic.header().message_type();
    if (type != Response::descriptor()->full_name()) {
        throw ProtocolError("expected " + Response::descriptor()->full_name() + " but the daemon sent '" + type + "'");
    }
    Response response;
    response.ParseFromString(body);
    return response;
}

/// One line of JSON with every field, defaults included, under the schema's field names.
std::string to_json(const google::protobuf::Message& message);

/// Human-readable lines for a data response; nothing for a plain acknowledgement.
std::string to_text(const google::protobuf::Message& message);

}  // namespace korvanectl
