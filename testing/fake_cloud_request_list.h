#pragma once
// The fake cloud's requests as a short list for people: each method and route once, in the order
// first seen, with its count and whether every signature checked (an unknown credential counts
// as a rejected signature; "not checked" appears only where checking was switched off for a
// while). Requests that matched no route are listed by their path.
//
//      1  POST /api/v1/devices/register
//      4  POST /api/v1/devices/{}/telemetry  signatures ok
//    100  POST /api/v1/devices/{}/jobs/claim-next  signatures: 2 of 100 REJECTED, 1 of 100 not checked

#include <string>
#include <vector>

#include "testing/fake_cloud.h"

namespace velk::testing {

std::string grouped_request_list(const std::vector<FakeCloudRequest>& requests);

}  // namespace velk::testing
