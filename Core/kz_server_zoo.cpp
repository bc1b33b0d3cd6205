#include "Core/kz_server_zoo.h"

#include <algorithm>

namespace KZ {

int ModelZooBase::modelTypeDeduce(const std::string& model_name)
{
    if (model_name.empty()) {
        return -1;
    }
    switch (std::count(model_name.begin(), model_name.end(), '/')) {
        case 0:
            return 0;
        case 2:
            return 1;
        default:
            return -1;
    }
}

}  // namespace KZ
