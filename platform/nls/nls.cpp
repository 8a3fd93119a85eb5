// Placeholder until the ICU-backed implementation lands.
#include "platform/nls/nls.h"
