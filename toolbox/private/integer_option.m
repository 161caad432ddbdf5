% V = integer_option(FN, NAME, VALUE, LO, HI, RANGE) - the integer option NAME of
% the toolbox function FN: VALUE as a double when it is a real, non-sparse numeric
% scalar with an integer value from LO to HI; otherwise the error
% keysift:FN:badNAME, 'FN: ''NAME'' must be RANGE' (RANGE says LO and HI in words).
function v = integer_option(fn, name, value, lo, hi, range)
if ~(isnumeric(value) && isreal(value) && isscalar(value) && ~issparse(value)) ...
    || ~(value >= lo && value <= hi && value == fix(value))
  error(['keysift:' fn ':bad' name], '%s: ''%s'' must be %s', fn, name, range);
end
v = double(value);
end
