#include "linetransport.h"
