#pragma once
// Templates behind json_record.h; include json_record.h, not this file. The field declarations,
// the reading and the writing each have a header of their own.

#include "common/json_record.h"
#include "common/json_record_fields.h"
#include "common/json_record_writing.h"
#include "common/json_record_reading.h"
