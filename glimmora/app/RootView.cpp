#include "RootView.h"
