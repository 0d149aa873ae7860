#ifndef IBGP4_GP4_H
#define IBGP4_GP4_H

#include "api.h"

#endif
