function require_modules(who, varargin)
%REQUIRE_MODULES  Stop, saying how to get them, when compiled parts are missing.
%   REQUIRE_MODULES(WHO, NAME, ...) returns when every NAME is a compiled part
%   of keysift (a MEX file) on the path; otherwise it raises the error
%   keysift:WHO:noModule, whose message names the missing parts and says to
%   addpath the folder they were built into or to build them with
%   KEYSIFT_BUILD. WHO names the caller.
missing = {};
for k = 1:numel(varargin)
  if exist(varargin{k}) ~= 3 %#ok<EXIST>
    missing{end + 1} = varargin{k}; %#ok<AGROW>
  end
end
if isempty(missing)
  return;
end
if numel(missing) == 1
  what = sprintf('the compiled part %s is', missing{1});
else
  what = sprintf('the compiled parts %s are', strjoin(missing, ', '));
end
error(['keysift:' who ':noModule'], ['%s: %s not on the path: addpath the build folder ' ...
       '(build/mex after ''bash scripts/run.sh build'') or run keysift_build, which ' ...
       'compiles the parts into the toolbox folder'], who, what);
end
