function unknown_option(fn, name, known, context)
%UNKNOWN_OPTION  Refuse an option name, offering the nearest known one.
%   UNKNOWN_OPTION(FN, NAME, KNOWN) raises keysift:FN:unknownOption with the
%   message 'FN: unknown option ''NAME''' followed by '; did you mean ''K''?'
%   where K, one of the names of the cell KNOWN, is a near spelling of NAME, or
%   by '; the options are ...' listing KNOWN where none is. Near: at most a third
%   of K's letters (and at least one) inserted, deleted, changed or swapped with
%   their neighbour, in any letter case; of equally near names the first. NAME is
%   quoted up to its 200th character. UNKNOWN_OPTION(FN, NAME, KNOWN, CONTEXT)
%   puts CONTEXT (e.g. ' for ''match''') after the quoted name.
%   keyextract's gateway gives the same text by the same rule.
if nargin < 4
  context = '';
end
shown = name(1:min(end, 200));
best = 0;
best_d = Inf;
if numel(name) <= 200
  for k = 1:numel(known)
    d = edit_distance(lower(name), lower(known{k}));
    if d < best_d && d <= max(1, floor(numel(known{k}) / 3))
      best = k;
      best_d = d;
    end
  end
end
if best > 0
  hint = sprintf('; did you mean ''%s''?', known{best});
else
  hint = ['; the options are ' sprintf('''%s'', ', known{1:end - 1}) '''' known{end} ''''];
end
error(['keysift:' fn ':unknownOption'], '%s: unknown option ''%s''%s%s', fn, shown, context, hint);
end

function d = edit_distance(a, b)
% Insertions, deletions, changes and swaps of neighbours that turn a into b (the
% optimal string alignment distance).
m = numel(a);
n = numel(b);
D = zeros(m + 1, n + 1);
D(:, 1) = (0:m)';
D(1, :) = 0:n;
for i = 1:m
  for j = 1:n
    cost = double(a(i) ~= b(j));
    D(i + 1, j + 1) = min([D(i, j + 1) + 1, D(i + 1, j) + 1, D(i, j) + cost]);
    if i > 1 && j > 1 && a(i) == b(j - 1) && a(i - 1) == b(j)
      D(i + 1, j + 1) = min(D(i + 1, j + 1), D(i - 1, j - 1) + 1);
    end
  end
end
d = D(m + 1, n + 1);
end
