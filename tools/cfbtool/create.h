// `cfbtool create OUT PATH...`: packs files and directories into a new
// compound document. `arguments` holds OUT and at least one path; returns
// the exit status.
#pragma once

#include <string>
#include <vector>

#include "tools/output_path.h"

// `inherited`: the descriptors OUT may name (/dev/stdout).
int CfbtoolCreate(const std::vector<std::string> &arguments, const tools::InheritedDescriptors &inherited);
