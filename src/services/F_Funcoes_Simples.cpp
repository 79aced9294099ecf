#include "services/F_Funcoes_Simples.h"
