// Chief header of the platform services: movable memory blocks and text helpers.
#pragma once

#include <ibgp4/platform.h>
