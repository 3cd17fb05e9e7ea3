// cache/data/recipes: the cocktail and still recipes of the companion tool's
// concoction table.
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Notation.h"

namespace pelliway {
namespace {

enum class Form { Cocktail, Still };

struct RecipeType {
  const char* type;
  Form form;
};

// Compared as written: capitals count, and nothing may follow the type.
const RecipeType recipeTypes[] = {
    {"ACOCK", Form::Cocktail}, {"BSTILL", Form::Still},   {"MIX", Form::Cocktail},
    {"MSTILL", Form::Still},   {"SCOCK", Form::Cocktail},
};

}  // namespace

std::optional<RecipeEntry> concoction_row(const Fields& fields) {
  if (fields.size() < 2) return std::nullopt;
  const std::vector<std::string> ingredients(fields.begin() + 2, fields.end());
  for (const RecipeType& t : recipeTypes) {
    if (fields[1] != t.type) continue;
    if (t.form == Form::Still) {
      if (ingredients.size() != 1) continue;
      return RecipeEntry{fields[0], {{"type", "still"}, {"ingredient", zem::show(ingredients[0])}}};
    }
    std::vector<std::pair<int64_t, std::string>> numbered;
    for (size_t i = 0; i < ingredients.size(); ++i)
      numbered.emplace_back(static_cast<int64_t>(i + 1), ingredients[i]);
    return RecipeEntry{fields[0],
                       {{"type", "cocktailcrafting"}, {"ingredients", zem::show(numbered)}}};
  }
  return std::nullopt;
}

}  // namespace pelliway
