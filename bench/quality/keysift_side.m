function keysift_side(d, repeat, prefix, varargin)
%KEYSIFT_SIDE  keyextract and keypair on the pairs that make_pairs.py wrote.
%   KEYSIFT_SIDE(DIR, REPEAT, PREFIX, 'Name', value, ...) runs KEYEXTRACT (with
%   the given options) on every image of DIR/pairs.txt and KEYPAIR on every pair,
%   with the same ratio test as the OpenCV side (distance ratio 0.8, that is
%   THRESH 1/0.8^2 on squared distances). Writes DIR/PREFIX-PAIR.kp1, .kp2 (x y
%   sigma theta, converted to 0-based pixel coordinates), .matches (0-based
%   index pairs) and DIR/PREFIX-times.txt: the median time of one extraction of
%   each image over REPEAT runs. PREFIX is 'keysift' by default. For the curve
%   of evaluate.py it also writes DIR/PREFIX-PAIR.matches-R, the matches at each
%   distance ratio R of RATIOS (KEYMATCH's exhaustive search, which gives
%   KEYPAIR's result).
if nargin < 2 || isempty(repeat)
  repeat = 5;
end
if nargin < 3 || isempty(prefix)
  prefix = 'keysift';
end
ratio = 0.8;
ratios = 0.6:0.05:0.9;
pairs = strsplit(strtrim(fileread(fullfile(d, 'pairs.txt'))), "\n");
names = {};
frames = {};
descrs = {};
times = fopen(fullfile(d, [prefix '-times.txt']), 'w');
for p = 1:numel(pairs)
  w = strsplit(strtrim(pairs{p}), ' ');
  for n = w(1:2)
    if ~any(strcmp(n{1}, names))
      I = imread(fullfile(d, [n{1} '.png']));
      t = zeros(1, repeat);
      for r = 1:repeat
        tic;
        [f, ds] = keyextract(I, varargin{:});
        t(r) = toc;
      end
      names{end + 1} = n{1};
      frames{end + 1} = f;
      descrs{end + 1} = ds;
      fprintf(times, '%s %.6f\n', n{1}, median(t));
    end
  end
  i1 = find(strcmp(w{1}, names));
  i2 = find(strcmp(w{2}, names));
  M = keypair(descrs{i1}, descrs{i2}, 1 / ratio ^ 2);
  write_frames(fullfile(d, [prefix '-' w{2} '.kp1']), frames{i1});
  write_frames(fullfile(d, [prefix '-' w{2} '.kp2']), frames{i2});
  fid = fopen(fullfile(d, [prefix '-' w{2} '.matches']), 'w');
  fprintf(fid, '%d %d\n', M - 1);
  fclose(fid);
  for r = ratios
    M = keymatch(descrs{i1}, descrs{i2}, 'Ratio', r);
    fid = fopen(fullfile(d, sprintf('%s-%s.matches-%.2f', prefix, w{2}, r)), 'w');
    fprintf(fid, '%d %d\n', M - 1);
    fclose(fid);
  end
end
fclose(times);
end

function write_frames(file, F)
fid = fopen(file, 'w');
fprintf(fid, '%.6f %.6f %.6f %.6f\n', [F(1:2, :) - 1; F(3:4, :)]);
fclose(fid);
end
