#include "ZoHaulmasterExport.h"
