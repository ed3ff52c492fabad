-- A pandoc filter for the man page: each "Key | Default | Meaning" table
-- becomes a list of its keys, "KEY (default: VALUE)" above the meaning. A
-- three-column table at 80 columns leaves the meaning a narrow column of
-- split words; a list keeps the whole width for it.
local utils = pandoc.utils

function Table(tbl)
  local simple = utils.to_simple_table(tbl)
  if #simple.headers ~= 3 or utils.stringify(simple.headers[1]) ~= "Key" then
    return nil
  end
  local items = {}
  for _, row in ipairs(simple.rows) do
    local term = pandoc.List({pandoc.Strong(utils.blocks_to_inlines(row[1]))})
    term:extend({pandoc.Space(), pandoc.Str("(default:"), pandoc.Space()})
    term:extend(utils.blocks_to_inlines(row[2]))
    term:insert(pandoc.Str(")"))
    table.insert(items, {term, {row[3]}})
  end
  return pandoc.DefinitionList(items)
end
