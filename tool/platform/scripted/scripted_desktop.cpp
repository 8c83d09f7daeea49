#include "scripted_desktop.h"
