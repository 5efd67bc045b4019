// The codec of the records most files read and write, compiled here once.
#include "core/model.hpp"

#include "common/json.hpp"

namespace jorv::common::json {

JORV_JSON_INSTANTIATE_CODEC(core::DownloadRecord);
JORV_JSON_INSTANTIATE_CODEC(core::Queue);

}  // namespace jorv::common::json
