// Publishing to S3-compatible object storage: the staged folder's files go up
// as objects under PREFIX/<key>/media/update/, the layout the update server
// serves, so that installations only need their server URL pointed at the
// bucket (or the CDN in front of it).
#pragma once
#include <memory>
#include <string>

#include "publish/prune.h"
#include "publish/target.h"

namespace tesmor::publish {

// location: s3://BUCKET/PREFIX. Throws Error for a malformed location.
std::unique_ptr<Target> make_s3_target(const std::string& location, bool allow_downgrade, bool replace,
                                       int connections);

// The same location as a store for prune (keys relative to PREFIX). Throws
// Error for a malformed location or missing credentials.
std::unique_ptr<Store> s3_store(const std::string& location, int connections);

}  // namespace tesmor::publish
