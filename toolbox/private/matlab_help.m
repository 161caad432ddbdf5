function out = matlab_help(text)
%MATLAB_HELP  A module's Octave help text (## comments in Texinfo) as MATLAB help.
%   OUT = MATLAB_HELP(TEXT) keeps the comment lines of TEXT, each with '%'
%   instead of '##', without the Texinfo markup: the @deftypefn lines become
%   the call forms (OUT = NAME (ARGS)), @var{X} becomes X in capitals, @code{X}
%   and @dots{} become X and ..., @item X becomes an indented X, @seealso{A, B}
%   becomes 'See also A, B.' in capitals (MATLAB links those), and lines of
%   markup alone (@end ..., @table, @example) are dropped.
lines = regexp(text, '\r?\n', 'split');
out = {};
for k = 1:numel(lines)
  line = lines{k};
  if numel(line) < 2 || ~strcmp(line(1:2), '##')
    continue;
  end
  body = line(3:end);
  if ~isempty(strfind(body, '-*- texinfo -*-'))
    continue;
  end
  body = upper_tokens(body, '@var\{([^}]*)\}');
  body = regexprep(body, '@dots\{\}', '...');
  body = regexprep(body, '@(code|qcode|samp|file)\{([^}]*)\}', '$2');
  body = regexprep(body, '^ *@deftypefnx? *\{\} *\{([^}]*)\} *', '  $1 ');
  body = upper_tokens(body, '^ *@seealso\{([^}]*)\}', ' See also %s.');
  body = regexprep(body, '^ *@item +', '    ');
  if ~isempty(regexp(body, '^ *@(end|table|example|group)\>', 'once'))
    continue;
  end
  body = strrep(strrep(strrep(body, '@{', '{'), '@}', '}'), '@@', '@');
  out{end + 1} = ['%' body]; %#ok<AGROW>
end
out = [strjoin(out, char(10)) char(10)];
end

% TEXT with each match of PATTERN replaced by its first token in capitals, put
% into FORM (default '%s').
function text = upper_tokens(text, pattern, form)
if nargin < 3
  form = '%s';
end
[tokens, parts] = regexp(text, pattern, 'tokens', 'split');
text = parts{1};
for k = 1:numel(tokens)
  text = [text sprintf(form, upper(tokens{k}{1})) parts{k + 1}]; %#ok<AGROW>
end
end

%!test
%! t = sprintf(['## -*- texinfo -*-\n## @deftypefn  {} {@var{M} =} keypair (@var{L1}, @var{L2})\n' ...
%!              '## Match @var{L1} with @code{keypair} @dots{}\n## @table @code\n## @item "Magnif"\n' ...
%!              '## side\n## @end table\n##\n## @seealso{keysig, keypair}\n## @end deftypefn\n']);
%! assert(matlab_help(t), sprintf(['%%  M = keypair (L1, L2)\n%% Match L1 with keypair ...\n' ...
%!                                 '%%    "Magnif"\n%% side\n%%\n%% See also KEYSIG, KEYPAIR.\n']));
