#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Korvane.pb.h"

/// The request types the daemon serves, each with the response that answers it when it
/// succeeds (a refusal is always a GenericResponse). The dispatcher routes by this table and
/// the compiler holds each type to a handler of its own that returns its response; clients,
/// tests, benchmarks and fuzzers read it rather than keep lists of their own. A new request
/// type is one row here, one handler, and a command in each client.
namespace served_requests {

template <typename Request, typename Response>
struct Served {
    using RequestType = Request;
    using ResponseType = Response;
};

using Table = std::tuple<Served<Korvane::EncoderReadPositionsRequest, Korvane::EncoderReadPositionsResponse>,
                         Served<Korvane::EncoderReadVelocitiesRequest, Korvane::EncoderReadVelocitiesResponse>,
                         Served<Korvane::IRSensorsEnableRequest, Korvane::GenericResponse>,
                         Served<Korvane::IRSensorsDisableRequest, Korvane::GenericResponse>,
                         Served<Korvane::IRSensorsReadAllRequest, Korvane::IRSensorsReadAllResponse>,
                         Served<Korvane::MotorsSetPowerRequest, Korvane::GenericResponse>,
                         Served<Korvane::MotorsSetSpeedRequest, Korvane::GenericResponse>,
                         Served<Korvane::DriveDistanceRequest, Korvane::GenericResponse>,
                         Served<Korvane::TurnDegreesRequest, Korvane::GenericResponse>,
                         Served<Korvane::DriveRequest, Korvane::GenericResponse>,
                         Served<Korvane::HealthUpdateRequest, Korvane::GenericResponse>,
                         Served<Korvane::OdometryReadRequest, Korvane::OdometryReadResponse>>;

/// Messages of the schema whose names end in "Request" but that are not requests of their own:
/// the generic request is the header every request starts with, and a motor element is one
/// entry of a motor request.
inline const std::vector<std::string>& not_served() {
    static const std::vector<std::string> names{"Korvane.GenericRequest", "Korvane.MotorSetPowerRequest",
                                                "Korvane.MotorSetSpeedRequest"};
    return names;
}

/// Calls `visit(Served<Request, Response>{})` for every row, in the table's order.
template <typename Visit>
void for_each(Visit&& visit) {
    std::apply([&visit](auto... rows) { (visit(rows), ...); }, Table{});
}

struct Type {
    const google::protobuf::Descriptor* request;
    const google::protobuf::Descriptor* response;
};

/// The rows as descriptors, in the table's order.
inline const std::vector<Type>& types() {
    static const std::vector<Type> rows = [] {
        std::vector<Type> result;
        for_each([&result](auto row) {
            using Row = decltype(row);
            result.push_back({Row::RequestType::descriptor(), Row::ResponseType::descriptor()});
        });
        return result;
    }();
    return rows;
}

/// The row of the request type called `full_name`, or null when it is not served.
inline const Type* find(const std::string& full_name) {
    for (const auto& row : types()) {
        if (row.request->full_name() == full_name) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace served_requests
