function [F, D] = keyread(file)
%KEYREAD  Read frames and descriptors from a feature file.
%   [F, D] = KEYREAD(FILE) reads a text feature file as KEYWRITE writes it and
%   as reconstruction tools import it: a first line 'K ND', then one line
%   'X Y SCALE ORIENTATION D_1 ... D_ND' per feature. F is 4 x K in the frame
%   format of KEYEXTRACT, D is ND x K of class uint8:
%     F(1, :) = X + 0.5, F(2, :) = Y + 0.5   (the file's (0, 0) is the image's
%                                            upper-left corner; ours is the
%                                            centre of the first pixel, 1-based)
%     F(3, :) = SCALE (sigma, pixels), F(4, :) = ORIENTATION (radians, from +x
%     toward +y), as they are
%     D = the integers D_i, 0 ... 255 (divide by 512 for about unit length;
%     KEYMATCH and KEYPAIR match uint8 descriptors as they are)
%   Line breaks are not significant: the file must hold exactly 2 + K * (4 + ND)
%   numbers. A file that does not is refused with a message saying where it
%   differs.
%
%   FILE is a file name, taken as it is: never evaluated, and a name starting
%   with '~' is in the current folder ('~/x.txt' is the file x.txt of the folder
%   '~' there), not in a home folder. Sizes K and ND beyond 2^31 - 1 are refused.
%   Only a regular file is read (a FIFO, a device or a link to one is refused
%   without being opened), and no more of it than its first line announces:
%   a file larger than K features of ND values can take is refused unread.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     [F, D] = keyextract(I, 'MaxFeatures', 100);
%     keywrite('coffee.png.txt', F, D);
%     [F2, D2] = keyread('coffee.png.txt');
%     [size(F2); size(D2)]                  % 4 x 100 and 128 x 100
%
%   See also KEYWRITE, KEYWRITEMATCHES, KEYMATCH.

if nargin < 1
  error('keysift:keyread:nargin', 'keyread: FILE is required');
end
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('keysift:keyread:badFile', 'keyread: FILE must be a file name (a non-empty string)');
end
[kind, bytes, msg] = file_facts(file, true);
if strcmp(kind, 'missing')
  error('keysift:keyread:readFailed', 'keyread: cannot read ''%s'': %s', file, msg);
elseif ~strcmp(kind, 'file')
  error('keysift:keyread:notRegularFile', ...
        'keyread: ''%s'' is a %s, not a regular file: only a feature file is read', file, kind);
end
[fid, msg] = fopen(literal_name(file), 'r');
if fid < 0
  error('keysift:keyread:readFailed', 'keyread: cannot read ''%s'': %s', file, msg);
end
% the first line alone, then as many bytes as the features it announces can hold
text = fread(fid, min(bytes, 4096), '*char')';
[head, count] = sscanf(text, '%f', 2);
if count < 2 || any(head ~= fix(head)) || any(head < 0)
  fclose(fid);
  error('keysift:keyread:badFormat', ...
        'keyread: ''%s'' does not start with the line ''K ND'' (two non-negative integers)', file);
end
if any(head > 2^31 - 1)
  fclose(fid);
  error('keysift:keyread:tooLarge', ...
        'keyread: ''%s'' announces %g features of %g values: sizes beyond 2^31 - 1', file, ...
        head(1), head(2));
end
most = largest_size(head(1) * (4 + head(2)));
if bytes > most
  fclose(fid);
  error('keysift:keyread:sizeMismatch', ...
        ['keyread: ''%s'' announces %d features of %d values, which take at most %.0f bytes, ' ...
         'but the file has %.0f bytes'], file, head(1), head(2), most, bytes);
end
text = [text, fread(fid, bytes - numel(text), '*char')'];
fclose(fid);

[head, count, ~, next] = sscanf(text, '%f', 2);
K = head(1);
ND = head(2);
[values, count, ~, next2] = sscanf(text(next:end), '%f');
rest = text(next + next2 - 1:end);
if ~isempty(rest) && ~all(isspace(rest))
  error('keysift:keyread:badFormat', ...
        'keyread: ''%s'': a value that is not a number after %d numbers of the features', ...
        file, count);
end
if count ~= K * (4 + ND)
  error('keysift:keyread:badFormat', ...
        'keyread: ''%s'' announces %d features of %d values, so %d numbers after the first line, but holds %d', ...
        file, K, ND, K * (4 + ND), count);
end
values = reshape(values, 4 + ND, K);
if ~all(isfinite(values(:)))
  error('keysift:keyread:badFormat', 'keyread: ''%s'' holds NaN or Inf values', file);
end
d = values(5:end, :);
if any(d(:) ~= fix(d(:))) || any(d(:) < 0) || any(d(:) > 255)
  error('keysift:keyread:badFormat', 'keyread: ''%s'': descriptor values must be integers 0 ... 255', file);
end
F = [values(1, :) + 0.5; values(2, :) + 0.5; values(3:4, :)];
D = uint8(d);
end

% The most bytes a file of N numbers after its header takes: 160 a number, room
% for 17 significant digits, an exponent and generous white space, and 4 kB for
% the header. (A file too short for its numbers is cheap to read, and refused
% with the count it holds.)
function most = largest_size(n)
most = 4096 + 160 * n;
end

%!shared f
%! f = [tempname() '.txt'];

%!test
%! % a file as another tool writes it: several spaces, tabs, a last line without
%! % a line break
%! fid = fopen(f, 'w');
%! fprintf(fid, '2   3\r\n0 0 1.5 0.25\t1 2 3\n  9.5 19.5 4 -1 255 0 7');
%! fclose(fid);
%! [F, D] = keyread(f);
%! assert(F, [0.5 10; 0.5 20; 1.5 4; 0.25 -1]);
%! assert(D, uint8([1 255; 2 0; 3 7]));
%! delete(f);

%!test
%! % keywrite then keyread: the same frames and the uint8 descriptors
%! [F, D] = keyextract(imread(keysample('coffee.png'))(101:200, 101:250, :));
%! keywrite(f, F, D);
%! [G, E] = keyread(f);
%! assert(G(3:4, :), F(3:4, :));
%! assert(G(1:2, :), F(1:2, :), 8 * eps(max(F(:))));
%! assert(E, uint8(min(255, round(512 * D))));
%! delete(f);

%!function write_text(f, t)
%!  fid = fopen(f, 'w');
%!  fputs(fid, t);
%!  fclose(fid);
%!endfunction

%!test
%! % broken files: each refused with its reason
%! cases = {'', 'does not start with the line';
%!          '2.5 128', 'does not start with the line';
%!          '-1 128', 'does not start with the line';
%!          sprintf('2 2\n1 2 3 4 5 6\n'), 'announces 2 features of 2 values, so 12 numbers after the first line, but holds 6';
%!          sprintf('1 2\n1 2 3 4 5 6 7\n'), 'but holds 7';
%!          sprintf('1 2\n1 2 3 4 5 x\n'), 'a value that is not a number after 5 numbers';
%!          sprintf('1 2\n1 2 3 4 5 256\n'), 'descriptor values must be integers 0 ... 255';
%!          sprintf('1 2\n1 2 3 4 5 1.5\n'), 'descriptor values must be integers 0 ... 255';
%!          sprintf('1 2\n1 NaN 3 4 5 1\n'), 'holds NaN or Inf';
%!          '0 1e300', 'announces 0 features of 1e+300 values: sizes beyond 2^31 - 1';
%!          '1e300 0', 'announces 1e+300 features of 0 values: sizes beyond 2^31 - 1';
%!          '0 Inf', 'announces 0 features of Inf values: sizes beyond 2^31 - 1';
%!          sprintf('0 2147483648\n'), 'sizes beyond 2^31 - 1'};
%! for k = 1:rows(cases)
%!   write_text(f, cases{k, 1});
%!   try
%!     keyread(f);
%!     error('no error for case %d', k);
%!   catch err
%!     assert(! isempty(strfind(err.message, cases{k, 2})), sprintf('case %d: %s', k, err.message));
%!   end_try_catch
%! end
%! delete(f);

%!test
%! % what a header announces bounds what is read: a file far larger than its
%! % features take is refused before it is read (a sparse file of 2 GB too)
%! write_text(f, sprintf('1 128\n%s', repmat(' ', 1, 30000)));
%! fail('keyread(f)', 'announces 1 features of 128 values, which take at most 25216 bytes, but the file has 30006 bytes');
%! write_text(f, sprintf('1 128\n'));
%! assert(system(sprintf('truncate -s 2G ''%s''', f)), 0);
%! fail('keyread(f)', 'but the file has 2147483648 bytes');
%! write_text(f, '');
%! assert(system(sprintf('truncate -s 2G ''%s''', f)), 0);
%! fail('keyread(f)', 'does not start with the line');
%! delete(f);

%!test
%! % only a regular file is read: a FIFO is refused without opening it (which
%! % would wait for a writer), a link to a device too; a link to a file is read
%! d = tempname();
%! mkdir(d);
%! unwind_protect
%!   fifo = fullfile(d, 'p');
%!   assert(mkfifo(fifo, 600), 0);
%!   fail('keyread(fifo)', 'is a FIFO, not a regular file');
%!   symlink('/dev/zero', fullfile(d, 'z'));
%!   fail('keyread(fullfile(d, ''z''))', 'is a character device, not a regular file');
%!   symlink(fullfile(d, 'loop'), fullfile(d, 'loop'));
%!   fail('keyread(fullfile(d, ''loop''))', 'cannot read .*: Too many levels of symbolic links');
%!   write_text(fullfile(d, 'k.txt'), sprintf('1 1\n0.5 1.5 2 0 7\n'));
%!   symlink(fullfile(d, 'k.txt'), fullfile(d, 'l'));
%!   assert(keyread(fullfile(d, 'l')), [1; 2; 2; 0]);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir(false, 'local');
%!   rmdir(d, 's');
%! end_unwind_protect

%!error <FILE is required> keyread()
%!error <FILE must be a file name> keyread({'a.txt'})
%!error <cannot read> keyread(fullfile(tempname(), 'none.txt'))

%!test
%! % a name starting with '~' is in the current folder, not the home folder
%! d = tempname();
%! mkdir(fullfile(d, '~'));
%! here = pwd();
%! cd(d);
%! unwind_protect
%!   fid = fopen(fullfile(d, '~', 'k.txt'), 'w');
%!   fputs(fid, sprintf('1 1\n0.5 1.5 2 0 7\n'));
%!   fclose(fid);
%!   [F, D] = keyread('~/k.txt');
%!   assert(F, [1; 2; 2; 0]);
%!   assert(D, uint8(7));
%! unwind_protect_cleanup
%!   cd(here);
%!   confirm_recursive_rmdir(false, 'local');
%!   rmdir(d, 's');
%! end_unwind_protect
