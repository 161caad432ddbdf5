function keywritematches(file, pairs)
%KEYWRITEMATCHES  Write matches of image pairs to a match list for reconstruction tools.
%   KEYWRITEMATCHES(FILE, PAIRS) writes the match list that structure-from-motion
%   tools import (for example COLMAP's matches_importer with --match_type raw or
%   inliers): for each pair a line with the two image names, then one line
%   'i j' per match with 0-based feature indices (the order of the frames in the
%   feature files KEYWRITE wrote), and a blank line between pairs:
%
%     a.png b.png
%     0 12
%     5 3
%
%     a.png c.png
%     ...
%
%   PAIRS is either a struct array with the fields name1, name2 and M, or a
%   P x 3 cell array whose rows are {name1, name2, M}. The names are the
%   images' names as the tool knows them (for COLMAP: relative to its
%   --image_path, e.g. 'a.png'), without white space; M is a 2 x K match
%   matrix of 1-based indices as KEYMATCH and KEYPAIR return it, written as
%   M - 1. FILE is a file name, taken as it is (never evaluated; a name starting
%   with '~' is in the current folder, not in a home folder); an existing file is
%   replaced by the whole new list, in one rename, or left as it was when writing
%   fails; a FILE that exists and is not a regular file (a FIFO, a device, a
%   symbolic link) is refused and left as it is.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     [Fa, Da] = keyextract(I); [Fb, Db] = keyextract(rot90(I));
%     M = keymatch(Da, Db, 'Unique', true);
%     keywritematches('matches.txt', {'a.png', 'b.png', M});
%
%   See also KEYWRITE, KEYMATCH.

if nargin < 2
  error('keysift:keywritematches:nargin', 'keywritematches: FILE and PAIRS are required');
end
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('keysift:keywritematches:badFile', 'keywritematches: FILE must be a file name (a non-empty string)');
end
if isstruct(pairs)
  if ~all(isfield(pairs, {'name1', 'name2', 'M'}))
    error('keysift:keywritematches:badPairs', 'keywritematches: a struct PAIRS needs the fields name1, name2 and M');
  end
  pairs = [{pairs.name1}; {pairs.name2}; {pairs.M}]';
elseif iscell(pairs)
  if ndims(pairs) ~= 2 || (size(pairs, 2) ~= 3 && ~isempty(pairs))
    error('keysift:keywritematches:badPairs', ...
          'keywritematches: a cell PAIRS must have three columns: {name1, name2, M} per row');
  end
else
  error('keysift:keywritematches:badPairs', ...
        'keywritematches: PAIRS must be a struct array (name1, name2, M) or a cell array of rows {name1, name2, M}');
end
for p = 1:size(pairs, 1)
  check_name(pairs{p, 1}, p);
  check_name(pairs{p, 2}, p);
  M = pairs{p, 3};
  if ~isnumeric(M) || ~isreal(M) || issparse(M) || ndims(M) ~= 2 || ~(size(M, 1) == 2 || isempty(M))
    error('keysift:keywritematches:badMatches', ...
          'keywritematches: pair %d: M must be a 2 x K matrix of 1-based indices', p);
  end
  M = double(M);
  if any(~isfinite(M(:))) || any(M(:) ~= fix(M(:))) || any(M(:) < 1)
    error('keysift:keywritematches:badMatches', ...
          'keywritematches: pair %d: M must hold positive integer (1-based) indices', p);
  end
  pairs{p, 3} = reshape(M, 2, []);
end

[fid, part] = replace_file('open', file, 'keywritematches');
for p = 1:size(pairs, 1)
  if p > 1
    fprintf(fid, '\n');
  end
  fprintf(fid, '%s %s\n', pairs{p, 1}, pairs{p, 2});
  if ~isempty(pairs{p, 3})
    fprintf(fid, '%d %d\n', pairs{p, 3} - 1);
  end
end
replace_file('close', fid, part, file, 'keywritematches');
end

function check_name(name, p)
if ~ischar(name) || size(name, 1) ~= 1 || isempty(name) || any(isspace(name))
  error('keysift:keywritematches:badNames', ...
        'keywritematches: pair %d: image names must be non-empty strings without white space', p);
end
end

%!shared f
%! f = [tempname() '.txt'];

%!test
%! % a cell of rows and the same as a struct array give the same file
%! keywritematches(f, {'a.png', 'b.png', [1 6; 13 4]; 'a.png', 'dir/c.png', zeros(2, 0)});
%! assert(fileread(f), sprintf('a.png b.png\n0 12\n5 3\n\na.png dir/c.png\n'));
%! s = struct('name1', {'a.png', 'a.png'}, 'name2', {'b.png', 'dir/c.png'}, 'M', {[1 6; 13 4], []});
%! keywritematches(f, s);
%! assert(fileread(f), sprintf('a.png b.png\n0 12\n5 3\n\na.png dir/c.png\n'));
%! keywritematches(f, {});
%! assert(isempty(fileread(f)));
%! delete(f);

%!error <FILE and PAIRS are required> keywritematches('m.txt')
%!error <FILE must be a file name> keywritematches(['a'; 'b'], {})
%!error <PAIRS must be a struct array> keywritematches('m.txt', [1 2])
%!error <needs the fields name1, name2 and M> keywritematches('m.txt', struct('name1', 'a', 'name2', 'b'))
%!error <must have three columns> keywritematches('m.txt', {'a', 'b'})
%!error <pair 1: image names must be non-empty strings without white space> keywritematches('m.txt', {'a b.png', 'c.png', [1; 1]})
%!error <pair 2: image names> keywritematches('m.txt', {'a', 'b', [1; 1]; 'a', 5, [1; 1]})
%!error <pair 1: image names> keywritematches('m.txt', {sprintf('a\nb'), 'c', [1; 1]})
%!error <pair 1: M must be a 2 x K matrix> keywritematches('m.txt', {'a', 'b', [1 2 3]})
%!error <pair 1: M must hold positive integer> keywritematches('m.txt', {'a', 'b', [0; 1]})
%!error <pair 1: M must hold positive integer> keywritematches('m.txt', {'a', 'b', [1.5; 1]})
%!error <pair 1: M must hold positive integer> keywritematches('m.txt', {'a', 'b', [NaN; 1]})
%!error <cannot write> keywritematches(fullfile(tempname(), 'm.txt'), {})
