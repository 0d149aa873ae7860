#ifndef IBGP4_FILTER_H
#define IBGP4_FILTER_H

#include "api.h"

#endif
