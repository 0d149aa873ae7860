#ifndef IBGP4_GRAPHICS_H
#define IBGP4_GRAPHICS_H

#include "api.h"

#endif
