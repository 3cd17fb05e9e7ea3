-- Fetches the asked page through the proxy's own pipeline.
return function(p)
  local params = loadstring(parse_table_string(p.raw_input_params))()
  if p.request_type == "POST" then return submit_page("POST", p.requestpath, params) end
  if #params == 0 then return submit_page("GET", p.requestpath) end
  return submit_page("GET", p.requestpath, params)
end
