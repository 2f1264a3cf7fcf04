#include "ZoSealbookExport.h"
