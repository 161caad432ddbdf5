function v = batch_flag(name, v)
%BATCH_FLAG  A true/false option of keybatch, checked.
if ~(islogical(v) || isnumeric(v)) || ~isscalar(v) || ~(v == 0 || v == 1)
  error(['keysift:keybatch:bad' name], 'keybatch: ''%s'' must be true or false', name);
end
v = logical(v);
end
