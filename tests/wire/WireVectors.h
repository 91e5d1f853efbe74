#pragma once

#include <string>

// Encodings of the messages that both schema revisions share, held here once so that the
// tests of the current schema and of the earlier revision are held to the same bytes.
namespace wire {

inline std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

/// Header { message_type: "Korvane.GenericResponse" }
inline const std::string GENERIC_RESPONSE_HEADER = bytes({0x0a, 0x17}) + "Korvane.GenericResponse";

/// Status { successful: true }
inline const std::string STATUS_SUCCESSFUL = bytes({0x08, 0x01});

/// Status { successful: false, error_message: "Header.message_type unknown" }
inline const std::string STATUS_UNKNOWN_TYPE = bytes({0x12, 0x1b}) + "Header.message_type unknown";

/// The default successful GenericResponse: 31 bytes.
inline const std::string GENERIC_RESPONSE_SUCCESS =
    bytes({0x0a, 0x19}) + GENERIC_RESPONSE_HEADER + bytes({0x12, 0x02}) + STATUS_SUCCESSFUL;

/// The answer to an unrecognised type: 58 bytes, no `successful` field on the wire.
inline const std::string GENERIC_RESPONSE_UNKNOWN_TYPE =
    bytes({0x0a, 0x19}) + GENERIC_RESPONSE_HEADER + bytes({0x12, 0x1d}) + STATUS_UNKNOWN_TYPE;

/// GenericRequest { header { message_type: "Korvane.HealthUpdateRequest" } }: 31 bytes, the
/// same bytes as a HealthUpdateRequest.
inline const std::string GENERIC_REQUEST_HEALTH_UPDATE =
    bytes({0x0a, 0x1d, 0x0a, 0x1b}) + "Korvane.HealthUpdateRequest";

/// IRSensorsReadAllResponse with the readings 100, 200, 300, 400, 500: 51 bytes. Field 3 is
/// one packed list, which an earlier-revision ReadSensorsResponse cannot read as ir_1.
inline const std::string IR_SENSORS_READ_ALL_RESPONSE_100_TO_500 =
    bytes({0x0a, 0x22, 0x0a, 0x20}) + "Korvane.IRSensorsReadAllResponse" + bytes({0x12, 0x02}) + STATUS_SUCCESSFUL +
    bytes({0x1a, 0x09, 0x64, 0xc8, 0x01, 0xac, 0x02, 0x90, 0x03, 0xf4, 0x03});

}  // namespace wire
