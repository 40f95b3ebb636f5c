#include "lumoreport/runinfo/ownfield.h"
