#include "services/ClientConfig.h"
