// The generated catalogue tables, read through catalogue.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/nodeapi/catalogue.h"

namespace quiv::nodeapi::internal {

// Declared without bounds, so sizeof does not work on these arrays here; a reader has to take the
// length from the count constant declared beside the table.
extern const MethodInfo kMethods[];
extern const size_t kMethodCount;
// Holds unsigned short values instead of records and, unlike kMethods, has no count of its own in
// this header.
extern const unsigned short kMethodsByName[];
extern const EventInfo kEvents[];
extern const size_t kEventCount;
extern const unsigned short kEventsByName[];
extern const FeatureInfo kFeatures[];
extern const size_t kFeatureCount;
extern const RoomInfo kRooms[];
extern const size_t kRoomCount;
extern const WitnessedCall kWitnessed[];
extern const size_t kWitnessedCount;
extern const ReasonInfo kReasons[];
extern const size_t kReasonCount;
extern const unsigned short kReasonsByName[];
extern const std::string_view kPeerVerified[];
extern const size_t kPeerVerifiedCount;
extern const std::string_view kShellOrigin[];
extern const size_t kShellOriginCount;
extern const std::string_view kOpenRecords[];
extern const size_t kOpenRecordsCount;

}  // namespace quiv::nodeapi::internal
