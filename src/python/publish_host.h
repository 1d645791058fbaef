// The publisher's Host, served by the interpreter: the base URL as the
// baseurl module gives it, and the workspace's launcher.py loaded as Python
// loads a module.
#pragma once
#include "publish/publisher.h"

namespace tesmor::py_host {

// The Host the publish command (module and command line) passes to the core.
publish::PublishHost publish_host();

}  // namespace tesmor::py_host
