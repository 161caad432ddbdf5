function unknown_option(fn, name, known, context)
%UNKNOWN_OPTION  Refuse an option name, offering the nearest known one.
%   UNKNOWN_OPTION(FN, NAME, KNOWN) raises keysift:FN:unknownOption with the
%   message 'FN: unknown option ''NAME''' followed by '; did you mean ''K''?'
%   where K, one of the names of the cell KNOWN, is a near spelling of NAME (as
%   NEAREST_NAME finds it), or by '; the options are ...' listing KNOWN where
%   none is. NAME is quoted up to its 200th character.
%   UNKNOWN_OPTION(FN, NAME, KNOWN, CONTEXT) puts CONTEXT (e.g. ' for ''match''')
%   after the quoted name. keyextract's gateway gives the same text by the same
%   rule.
if nargin < 4
  context = '';
end
k = nearest_name(name, known);
if k > 0
  hint = sprintf('; did you mean ''%s''?', known{k});
else
  hint = ['; the options are ' sprintf('''%s'', ', known{1:end - 1}) '''' known{end} ''''];
end
error(['keysift:' fn ':unknownOption'], '%s: unknown option ''%s''%s%s', fn, name(1:min(end, 200)), ...
      context, hint);
end
