-- JSON for the agent scripts: an encoder that keeps the key order it is
-- given (documents are built as lists of {key, value} pairs), and a small
-- decoder for the documents the agent itself reads back (its state file,
-- event lines). Strings are UTF-8 bytes and pass through unchanged except
-- for the characters JSON must escape.
local M = {}

local escapes = { ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
                  ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t' }

function M.string(text)
  text = tostring(text)
  return '"' .. text:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format('\\u%04x', c:byte())
  end) .. '"'
end

-- A value: nil, boolean, number, string, M.raw(text) (already JSON), an
-- ordered object M.object{{k, v}, ...} or an array M.array{...}.
local RAW, OBJECT, ARRAY = {}, {}, {}
function M.raw(text) return setmetatable({ text = text }, RAW) end
function M.object(pairs_) return setmetatable({ pairs = pairs_ }, OBJECT) end
function M.array(items) return setmetatable({ items = items }, ARRAY) end

function M.encode(value)
  local t = type(value)
  if value == nil then return 'null' end
  if t == 'boolean' then return value and 'true' or 'false' end
  if t == 'number' then
    if math.type(value) == 'integer' then return string.format('%d', value) end
    if value ~= value or value == math.huge or value == -math.huge then return 'null' end
    -- 14 significant digits: what people read, without binary noise (0.654, not 0.65400000000000003)
    return string.format('%.14g', value)
  end
  if t == 'string' then return M.string(value) end
  local mt = getmetatable(value)
  if mt == RAW then return value.text end
  if mt == OBJECT then
    local parts = {}
    for _, kv in ipairs(value.pairs) do
      if kv[2] ~= nil then parts[#parts + 1] = M.string(kv[1]) .. ':' .. M.encode(kv[2]) end
    end
    return '{' .. table.concat(parts, ',') .. '}'
  end
  if mt == ARRAY then
    local parts = {}
    for i, item in ipairs(value.items) do parts[i] = M.encode(item) end
    return '[' .. table.concat(parts, ',') .. ']'
  end
  error('json: cannot encode a ' .. t)
end

-- ---- decoding: objects become Lua tables (key order is not kept), arrays
-- sequences, null nil. Errors are raised with the position.
local function skip(text, pos)
  return text:find('[^ \t\r\n]', pos) or #text + 1
end

local decodeValue

local function decodeString(text, pos)
  local parts, i = {}, pos + 1
  while true do
    local c = text:sub(i, i)
    if c == '' then error('json: unterminated string at ' .. pos) end
    if c == '"' then return table.concat(parts), i + 1 end
    if c == '\\' then
      local e = text:sub(i + 1, i + 1)
      local simple = { ['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t' }
      if simple[e] then
        parts[#parts + 1] = simple[e]
        i = i + 2
      elseif e == 'u' then
        local code = tonumber(text:sub(i + 2, i + 5), 16)
        if not code then error('json: bad escape at ' .. i) end
        i = i + 6
        if code >= 0xD800 and code <= 0xDBFF and text:sub(i, i + 1) == '\\u' then
          local low = tonumber(text:sub(i + 2, i + 5), 16)
          if low and low >= 0xDC00 and low <= 0xDFFF then
            code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
            i = i + 6
          end
        end
        parts[#parts + 1] = utf8.char(code)
      else
        error('json: bad escape at ' .. i)
      end
    else
      local j = text:find('["\\]', i) or #text + 1
      parts[#parts + 1] = text:sub(i, j - 1)
      i = j
    end
  end
end

decodeValue = function(text, pos)
  pos = skip(text, pos)
  local c = text:sub(pos, pos)
  if c == '{' then
    local object = {}
    pos = skip(text, pos + 1)
    if text:sub(pos, pos) == '}' then return object, pos + 1 end
    while true do
      if text:sub(pos, pos) ~= '"' then error('json: key expected at ' .. pos) end
      local key
      key, pos = decodeString(text, pos)
      pos = skip(text, pos)
      if text:sub(pos, pos) ~= ':' then error('json: ":" expected at ' .. pos) end
      object[key], pos = decodeValue(text, pos + 1)
      pos = skip(text, pos)
      local d = text:sub(pos, pos)
      if d == '}' then return object, pos + 1 end
      if d ~= ',' then error('json: "," expected at ' .. pos) end
      pos = skip(text, pos + 1)
    end
  elseif c == '[' then
    local array = {}
    pos = skip(text, pos + 1)
    if text:sub(pos, pos) == ']' then return array, pos + 1 end
    while true do
      array[#array + 1], pos = decodeValue(text, pos)
      pos = skip(text, pos)
      local d = text:sub(pos, pos)
      if d == ']' then return array, pos + 1 end
      if d ~= ',' then error('json: "," expected at ' .. pos) end
      pos = pos + 1
    end
  elseif c == '"' then
    return decodeString(text, pos)
  elseif text:sub(pos, pos + 3) == 'true' then
    return true, pos + 4
  elseif text:sub(pos, pos + 4) == 'false' then
    return false, pos + 5
  elseif text:sub(pos, pos + 3) == 'null' then
    return nil, pos + 4
  else
    local number = text:match('^-?%d+%.?%d*[eE]?[-+]?%d*', pos)
    if not number or number == '' then error('json: unexpected character at ' .. pos) end
    return math.tointeger(tonumber(number)) or tonumber(number), pos + #number
  end
end

function M.decode(text)
  local value, pos = decodeValue(text, 1)
  pos = skip(text, pos)
  if pos <= #text then error('json: trailing text at ' .. pos) end
  return value
end

-- decode without raising: value or nil, message
function M.tryDecode(text)
  local ok, value = pcall(M.decode, text)
  if ok then return value end
  return nil, value
end

return M
