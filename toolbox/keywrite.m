function keywrite(file, F, D)
%KEYWRITE  Write frames and descriptors to a feature file for reconstruction tools.
%   KEYWRITE(FILE, F, D) writes the frames F (4 x K, as KEYEXTRACT returns
%   them) and their descriptors D (ND x K, ND = 128 for KEYEXTRACT's) to the
%   text file FILE, in the format that structure-from-motion tools import
%   (for example COLMAP's feature_importer, which reads IMAGE_NAME.txt for each
%   image IMAGE_NAME, e.g. 'images/a.png.txt' for 'images/a.png'):
%
%     K ND                                (e.g. 1234 128)
%     X Y SCALE ORIENTATION D_1 ... D_ND  (one line per frame)
%
%   The conversions, undone by KEYREAD:
%     X, Y         the image's upper-left corner is at (0, 0) and the centre of
%                  its first pixel at (0.5, 0.5), so X = x - 0.5 and Y = y - 0.5
%                  for our 1-based x (column) and y (row).
%     SCALE        sigma, in image pixels, as it is.
%     ORIENTATION  theta, in radians, as it is: measured from +x toward +y
%                  (toward growing rows). COLMAP stores each imported frame as
%                  the affine shape [S*cos(T) -S*sin(T); S*sin(T) S*cos(T)] in
%                  these image coordinates, whose first column points along
%                  theta, so no change of sign or offset is needed.
%     D_i          integers 0 ... 255: a double or single descriptor (unit
%                  length, as KEYEXTRACT's) is written as min(255, round(512 * d)),
%                  the values of KEYEXTRACT(..., 'DescriptorClass', 'uint8');
%                  a uint8 descriptor is written as it is.
%   Numbers are written with 17 significant digits, so KEYREAD gives the frames
%   back to the last bit of X and Y (x and y themselves up to the rounding of
%   the 0.5 shift).
%
%   FILE is a file name, taken as it is: never evaluated, and a name starting
%   with '~' is in the current folder ('~/x.txt' is the file x.txt of the folder
%   '~' there), not in a home folder. The text goes to a new file beside it, named
%   for this process and call, which then takes FILE's place in one rename: an
%   existing FILE is replaced by the whole new text or, when writing fails (a
%   full disk, say), left as it was; of two writers at once, the file holds the
%   whole text of one. A FILE that exists and is not a regular file (a FIFO, a
%   device, a symbolic link) is refused and left as it is. Errors say
%   why a file cannot be written. The random number generators are not used.
%
%   Example:
%     [F, D] = keyextract(imread(keysample('coffee.png')));
%     keywrite('coffee.png.txt', F, D);      % for images/NAME: images/NAME.txt
%     [F2, D2] = keyread('coffee.png.txt');
%
%   See also KEYREAD, KEYWRITEMATCHES, KEYEXTRACT.

if nargin < 3
  error('keysift:keywrite:nargin', 'keywrite: FILE, F and D are required');
end
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('keysift:keywrite:badFile', 'keywrite: FILE must be a file name (a non-empty string)');
end
if ~(isa(F, 'double') || isa(F, 'single')) || ~isreal(F) || issparse(F) || ndims(F) ~= 2 ...
    || size(F, 1) ~= 4
  error('keysift:keywrite:badFrames', 'keywrite: F must be a real 4 x K matrix of frames (x, y, sigma, theta)');
end
if ~all(isfinite(F(:)))
  error('keysift:keywrite:badFrames', 'keywrite: F holds NaN or Inf values');
end
if ~(isa(D, 'double') || isa(D, 'single') || isa(D, 'uint8')) || ~isreal(D) || issparse(D) ...
    || ndims(D) ~= 2
  error('keysift:keywrite:badDescriptors', ...
        'keywrite: D must be a real matrix of class double, single or uint8, one descriptor per column');
end
if size(D, 2) ~= size(F, 2)
  error('keysift:keywrite:sizeMismatch', ...
        'keywrite: F and D must have as many columns, not %d and %d', size(F, 2), size(D, 2));
end
if isa(D, 'uint8')
  values = double(D);
else
  if ~all(isfinite(D(:))) || any(D(:) < 0)
    error('keysift:keywrite:badDescriptors', ...
          'keywrite: D must hold finite non-negative values (unit-length descriptors)');
  end
  values = double(min(255, round(512 * D)));
end

[fid, part] = replace_file('open', file, 'keywrite');
K = size(F, 2);
ND = size(D, 1);
F = double(F);
rows = [F(1, :) - 0.5; F(2, :) - 0.5; F(3:4, :); values];
line = ['%.17g %.17g %.17g %.17g' repmat(' %d', 1, ND) '\n'];
fprintf(fid, '%d %d\n', K, ND);
if K > 0
  fprintf(fid, line, rows);
end
replace_file('close', fid, part, file, 'keywrite');
end

%!shared F, D, f
%! F = [1 10.25 0.5; 1 20.75 300; 1.6 2.5 40; 0 -3.1 3.14159];
%! D = [eye(3); zeros(125, 3)];
%! D(1:4, 3) = [0.5 0.5 0.5 0.5];
%! f = [tempname() '.txt'];

%!test
%! % the text layout: header, 0-based corner coordinates, sigma, theta, uint8 values
%! keywrite(f, F, D);
%! t = strsplit(fileread(f), "\n");
%! unwind_protect
%!   assert(t{1}, '3 128');
%!   assert(numel(t), 5);          % three lines and the newline after the last
%!   assert(isempty(t{5}));
%!   v = str2num(t{2});
%!   assert(v(1:4), [0.5 0.5 1.6 0]);
%!   assert(v(5:end), [255 zeros(1, 127)]);
%!   v = str2num(t{4});
%!   assert(v(1:4), [0 299.5 40 3.14159]);
%!   assert(v(5:8), [255 255 255 255]);    % 0.5 * 512 = 256, clipped to 255
%!   assert(strncmp(t{3}, '9.75 20.25 2.5 -3.1000000000000001 0 255 0', 42));
%! unwind_protect_cleanup
%!   delete(f);
%! end_unwind_protect

%!test
%! % uint8 descriptors are written as they are, single ones as double ones
%! D8 = uint8(reshape(mod(0:3 * 128 - 1, 256), 128, 3));
%! keywrite(f, single(F), D8);
%! [G, E] = keyread(f);
%! assert(E, D8);
%! keywrite(f, F, single(D));
%! [~, E] = keyread(f);
%! assert(E, uint8(min(255, round(512 * D))));
%! delete(f);

%!test
%! % no frames: the header alone; any descriptor length
%! keywrite(f, zeros(4, 0), zeros(128, 0));
%! assert(fileread(f), sprintf('0 128\n'));
%! keywrite(f, F, uint8(ones(2, 3)));
%! [G, E] = keyread(f);
%! assert(G, F, 1e-12);
%! assert(E, uint8(ones(2, 3)));
%! delete(f);

%!test
%! % a file name is a name, even when it looks like code
%! d = tempname();
%! mkdir(d);
%! g = fullfile(d, 'a''); disp(1); %.txt');
%! keywrite(g, F, D);
%! assert(exist(g, 'file'), 2);
%! delete(g);
%! rmdir(d);

%!test
%! % a write that fails at the end (a folder in the way of the rename): the
%! % error, what was there left as it was, no part file behind
%! d = tempname();
%! mkdir(d);
%! mkdir(fullfile(d, 'b.txt'));
%! try
%!   keywrite(fullfile(d, 'b.txt'), F, D);
%!   error('no error');
%! catch err
%!   assert(! isempty(strfind(err.message, 'writing')), err.message);
%! end_try_catch
%! assert(isfolder(fullfile(d, 'b.txt')));
%! assert(numel(dir(fullfile(d, '*.part*'))), 0);
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(d, 's');

%!test
%! % the part file of a failed write is removed by its name alone: a name that
%! % reads as a pattern ('*') takes no other writer's part file with it
%! d = tempname();
%! mkdir(d);
%! mkdir(fullfile(d, 'c*'));
%! rand('state', 7);
%! other = fullfile(d, sprintf('cA.part%d', floor(1e6 * rand())));
%! fclose(fopen(other, 'w'));
%! rand('state', 7);
%! try
%!   keywrite(fullfile(d, 'c*'), F, D);
%!   error('no error');
%! catch err
%!   assert(! isempty(strfind(err.message, 'writing')), err.message);
%! end_try_catch
%! assert(exist(other, 'file'), 2);
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(d, 's');

%!test
%! % the part file is the writer's own, whatever the state of rand: another
%! % writer's part file at the name rand would give is left alone, and the
%! % caller's random numbers stay as they were
%! d = tempname();
%! mkdir(d);
%! g = fullfile(d, 'r.txt');
%! rand('state', 42);
%! other = sprintf('%s.part%d', g, floor(1e6 * rand()));
%! fid = fopen(other, 'w'); fputs(fid, 'another writer'); fclose(fid);
%! rand('state', 42);
%! randn('state', 5);
%! want = [rand(1, 3), randn(1, 3)];
%! rand('state', 42);
%! randn('state', 5);
%! keywrite(g, F, D);
%! keywrite(g, F, D);
%! assert([rand(1, 3), randn(1, 3)], want);
%! assert(fileread(other), 'another writer');
%! assert(keyread(g), F, 1e-12);
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(d, 's');

%!test
%! % a name starting with '~' is written in the current folder
%! d = tempname();
%! mkdir(fullfile(d, '~'));
%! here = pwd();
%! cd(d);
%! name = sprintf('keysift-tilde-%d.txt', getpid());
%! home = fullfile(getenv('HOME'), name);
%! existed = exist(home, 'file');
%! unwind_protect
%!   keywrite(['~/' name], F, D);
%!   assert(exist(fullfile(d, '~', name), 'file'), 2);
%!   assert(keyread(fullfile(d, '~', name)), F, 1e-12);
%! unwind_protect_cleanup
%!   if (! existed && exist(home, 'file'))
%!     delete(home);
%!   end
%!   cd(here);
%!   confirm_recursive_rmdir(false, 'local');
%!   rmdir(d, 's');
%! end_unwind_protect

%!test
%! % a target that exists and is not a regular file is refused and left as it
%! % was: a FIFO (never opened), a symbolic link, a device
%! d = tempname();
%! mkdir(d);
%! unwind_protect
%!   assert(mkfifo(fullfile(d, 'p'), 600), 0);
%!   symlink('/dev/null', fullfile(d, 'n'));
%!   cases = {fullfile(d, 'p'), 'FIFO'; fullfile(d, 'n'), 'symbolic link'; '/dev/null', 'character device'};
%!   for k = 1:rows(cases)
%!     fail('keywrite(cases{k, 1}, [10; 20; 2; 0], uint8(ones(128, 1)))', ['is a ' cases{k, 2} ', not a regular file']);
%!     fail('keywritematches(cases{k, 1}, {''a'', ''b'', [1; 1]})', ['is a ' cases{k, 2} ', not a regular file']);
%!   end
%!   [info] = lstat(fullfile(d, 'p'));
%!   assert(S_ISFIFO(info.mode));
%!   assert(S_ISLNK(lstat(fullfile(d, 'n')).mode));
%!   assert(numel(dir(fullfile(d, '*.part*'))), 0);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir(false, 'local');
%!   rmdir(d, 's');
%! end_unwind_protect

%!error <FILE, F and D are required> keywrite('a.txt', zeros(4, 0))
%!error <FILE must be a file name> keywrite(1, zeros(4, 0), zeros(128, 0))
%!error <FILE must be a file name> keywrite('', zeros(4, 0), zeros(128, 0))
%!error <F must be a real 4 x K matrix> keywrite('a.txt', zeros(3, 1), zeros(128, 1))
%!error <F must be a real 4 x K matrix> keywrite('a.txt', int8(zeros(4, 1)), zeros(128, 1))
%!error <F holds NaN or Inf> keywrite('a.txt', [1; NaN; 1; 0], zeros(128, 1))
%!error <D must be a real matrix of class double, single or uint8> keywrite('a.txt', zeros(4, 1), int8(zeros(128, 1)))
%!error <F and D must have as many columns, not 1 and 2> keywrite('a.txt', zeros(4, 1), zeros(128, 2))
%!error <D must hold finite non-negative values> keywrite('a.txt', zeros(4, 1), -ones(128, 1))
%!error <D must hold finite non-negative values> keywrite('a.txt', zeros(4, 1), NaN(128, 1))
%!error <cannot write> keywrite(fullfile(tempname(), 'no', 'such', 'dir.txt'), zeros(4, 0), zeros(128, 0))
