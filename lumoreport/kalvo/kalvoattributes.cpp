#include "lumoreport/kalvo/kalvoattributes.h"
